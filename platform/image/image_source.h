// The image source: kernel memory, name list and process table read from a
// kernel image file (docs/image-format.md). Image files are untrusted: the
// parser checks every count, size and offset before anything is used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/image/mapped_file.h"
#include "platform/image/segment_index.h"
#include "platform/source.h"

class ImageSource : public KernelSource {
public:
    using Segment = ImageSegment;

    // Parses a whole image held in memory. Returns null with the reason in
    // *err when the bytes are not a valid image.
    static std::unique_ptr<ImageSource> parse(std::string data, std::string* err);
    // Maps (or, where it cannot be mapped, reads) and parses an image file.
    static std::unique_ptr<ImageSource> load(const std::string& path, std::string* err);
    // The same for a file already open on `fd`, which it takes over (the
    // descriptor is closed whatever the result).
    static std::unique_ptr<ImageSource> load(int fd, std::string* err);

    size_t read(kern::KAddr addr, void* buf, size_t len) override;
    bool symbol(const std::string& name, kern::KAddr* value) override;
    bool processes(std::vector<kern::kinfo_proc>* out) override;
    std::string error() const override { return error_; }

    // What the image holds, for display.
    const std::vector<Segment>& segments() const { return index_.segments(); }
    // Symbols in the order of the file.
    const std::vector<std::pair<std::string, kern::KAddr>>& symbols() const { return symbol_list_; }
    const std::vector<kern::kinfo_proc>& process_table() const { return procs_; }
    bool process_table_fails() const { return procs_fail_; }
    const std::string& process_table_error() const { return procs_error_; }
    uint32_t version() const { return version_; }

private:
    ImageSource() = default;
    static std::unique_ptr<ImageSource> parse_held(std::unique_ptr<ImageSource> src,
                                                   std::string* err);
    bool validate(std::string* err);
    // Whether the bytes of a mapped file went away while it was mapped.
    bool lost() const { return mapped_ && mapped_->lost(); }

    // The image's bytes: held in owned_, or those of a mapped file.
    std::string owned_;
    std::unique_ptr<MappedFile> mapped_;
    std::string_view data_;
    uint32_t version_ = 0;
    SegmentIndex index_;
    std::vector<std::pair<std::string, kern::KAddr>> symbol_list_;
    std::unordered_map<std::string, kern::KAddr> symbols_;
    std::vector<kern::kinfo_proc> procs_;
    bool procs_fail_ = false;
    std::string procs_error_;
    std::string error_;
};
