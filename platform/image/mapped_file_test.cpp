// A mapped file that is cut short while mapped reads as zeros and says it
// lost its bytes; every other SIGBUS still ends the program.
#include "platform/image/mapped_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/image/image_builder.h"
#include "platform/image/image_source.h"

namespace {

// A temporary file holding `bytes`, removed at the end of the test.
class TempFile {
public:
    explicit TempFile(const std::string& bytes) {
        char name[] = "/tmp/mapped_file_test.XXXXXX";
        fd_ = mkstemp(name);
        path_ = name;
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    ~TempFile() {
        close(fd_);
        unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

std::string pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = char('a' + i % 23);
    return bytes;
}

TEST(MappedFile, CutShortWhileMappedReadsAsZerosAndSaysSo) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const std::string bytes = pattern(5 * page + 100);
    TempFile file(bytes);
    auto map = MappedFile::map(file.fd(), bytes.size());
    ASSERT_TRUE(map);
    EXPECT_EQ(std::string(map->data(), map->size()), bytes);
    EXPECT_FALSE(map->lost());

    ASSERT_EQ(ftruncate(file.fd(), off_t(2 * page + 10)), 0);
    // The kept part still reads as the file; the bytes past the new end of
    // the file's last page are gone.
    EXPECT_EQ(std::string(map->data(), 2 * page), bytes.substr(0, 2 * page));
    EXPECT_FALSE(map->lost());
    std::string tail(map->data() + 3 * page, map->size() - 3 * page);
    EXPECT_EQ(tail, std::string(tail.size(), '\0'));
    EXPECT_TRUE(map->lost());
}

TEST(MappedFile, AnImageCutShortWhileMappedBecomesUnreadable) {
    ImageBuilder b;
    b.place(0x1000, "head", 4);
    b.place(0x100000, pattern(64 * 1024).data(), 64 * 1024);  // the last bytes of the file
    TempFile file(b.bytes());
    std::string err;
    auto image = ImageSource::load(file.path(), &err);
    ASSERT_TRUE(image) << err;
    char buf[8] = {};
    ASSERT_EQ(image->read(0x1000, buf, 4), 4u);
    EXPECT_EQ(std::string(buf, 4), "head");

    ASSERT_EQ(ftruncate(file.fd(), off_t(b.bytes().size() - 32 * 1024)), 0);
    char far[16];
    EXPECT_EQ(image->read(0x100000 + 60 * 1024, far, sizeof far), 0u);
    // From then on nothing the mapping holds is taken for the image's memory.
    EXPECT_EQ(image->read(0x1000, buf, 4), 0u);
}

// How a SIGBUS that is not a mapped file's ends the program: by the signal,
// or, under the address sanitizer, whose handler was there first, by its
// report.
#if defined(__SANITIZE_ADDRESS__)
#define VRIX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VRIX_ASAN 1
#endif
#endif
#ifdef VRIX_ASAN
const auto bus_error_end = testing::ExitedWithCode(1);
const char* const bus_error_text = "BUS";
#else
const auto bus_error_end = testing::KilledBySignal(SIGBUS);
const char* const bus_error_text = "";
#endif

TEST(MappedFileDeathTest, OtherBusErrorsStillEndTheProgram) {
    TempFile file(pattern(100));
    auto map = MappedFile::map(file.fd(), 100);  // the handler is in place
    ASSERT_TRUE(map);
    EXPECT_EXIT(raise(SIGBUS), bus_error_end, bus_error_text);
    // A fault in a mapping the program made itself.
    EXPECT_EXIT(
        {
            const size_t page = size_t(sysconf(_SC_PAGESIZE));
            void* at = mmap(nullptr, 2 * page, PROT_READ, MAP_SHARED, file.fd(), 0);
            if (at == MAP_FAILED) _exit(3);
            volatile const char* p = static_cast<const char*>(at);
            (void)p[page];  // past the end of the file
            _exit(4);
        },
        bus_error_end, bus_error_text);
}

}  // namespace
