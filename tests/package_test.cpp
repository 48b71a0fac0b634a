// The Debian package: cpack builds it from the install rules, lintian finds
// no errors in it, and it installs with dpkg into an empty root whose vrix
// runs and names its own documentation directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/run.h"

namespace fs = std::filesystem;

namespace {

bool have(const char* prog) {
    return run_program({"/bin/sh", "-c", std::string("command -v ") + prog}).status == 0;
}

TEST(Package, BuildsPassesLintianInstallsAndRuns) {
    if (!have("cpack") || !have("dpkg-deb") || !have("dpkg")) GTEST_SKIP() << "no Debian tools";
    // A Debian package installs under /usr, and the version report names the
    // documentation directory of the build's own prefix.
    if (std::string(VRIX_INSTALL_PREFIX) != "/usr")
        GTEST_SKIP() << "configure with -DCMAKE_INSTALL_PREFIX=/usr to build the package";
    TempDir dir;
    RunResult pack = run_program({"/bin/sh", "-c",
                                  "cpack -G DEB --config '" VRIX_BINARY_DIR "/CPackConfig.cmake' -B '" +
                                      dir.path() + "'"},
                                 {}, 900);
    ASSERT_EQ(pack.status, 0) << pack.out << pack.err;
    std::string deb;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().extension() == ".deb") deb = e.path();
    ASSERT_FALSE(deb.empty()) << pack.out;

    if (have("lintian")) {
        RunResult lint = run_program({"/bin/sh", "-c", "lintian --fail-on error '" + deb + "' 2>&1"}, {}, 600);
        EXPECT_EQ(lint.status, 0) << lint.out;
        EXPECT_EQ(lint.out.find("\nE: "), std::string::npos) << lint.out;
    }

    if (geteuid() != 0) GTEST_SKIP() << "installing with dpkg needs root";
    std::string root = dir.file("root");
    fs::create_directories(root + "/var/lib/dpkg/info");
    fs::create_directories(root + "/var/lib/dpkg/updates");
    { std::FILE* f = std::fopen((root + "/var/lib/dpkg/status").c_str(), "w"); std::fclose(f); }
    // The shared libraries it depends on are the host's; the empty root has
    // none registered.
    RunResult inst = run_program({"/usr/bin/dpkg", "--root=" + root, "--force-depends", "-i", deb});
    ASSERT_EQ(inst.status, 0) << inst.out << inst.err;

    RunResult v = run_program({root + "/usr/bin/vrix", "-v"});
    EXPECT_EQ(v.status, 0) << v.err;
    std::string key = "    latest FAQ: ";
    size_t at = v.err.find(key);
    ASSERT_NE(at, std::string::npos) << v.err;
    std::string faq = v.err.substr(at + key.size(), v.err.find('\n', at) - at - key.size());
    EXPECT_TRUE(fs::exists(root + faq)) << faq;
    EXPECT_TRUE(fs::exists(root + "/usr/share/man/man8/vrix.8.gz"));
    EXPECT_TRUE(fs::exists(root + "/usr/share/bash-completion/completions/vrix"));
    RunResult k = run_program({root + "/usr/bin/vrix-kimage"});
    EXPECT_EQ(k.status, 1);
}

TEST(ManualPages, RenderWithoutWarnings) {
    if (!have("groff")) GTEST_SKIP() << "no groff";
    for (const char* page : {"vrix.8", "vrix-kimage.8"}) {
        RunResult r = run_program({"/bin/sh", "-c",
                                   std::string("groff -man -ww -z '" VRIX_SOURCE_DIR "/docs/") + page + "' 2>&1"});
        EXPECT_EQ(r.status, 0) << page;
        EXPECT_EQ(r.out, "") << page;
    }
}

}  // namespace
