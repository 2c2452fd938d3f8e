// The certificate file in ~/CertStore without a display: its name, and that
// an earlier file is never overwritten.
#include "app/CertStore.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wx/init.h>

#include "support/Files.h"
#include "support/TempDir.h"
#include "support/Text.h"

using namespace fenrola::testsupport;

namespace {

class WxEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(wxInitialize()); }
    void TearDown() override { wxUninitialize(); }
};
::testing::Environment* const g_WxEnvironment = ::testing::AddGlobalTestEnvironment(new WxEnvironment);

// 2026-03-31 14:05:09 local time.
std::time_t Moment() {
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 2;
    t.tm_mday = 31;
    t.tm_hour = 14;
    t.tm_min = 5;
    t.tm_sec = 9;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

TEST(CertStoreTest, NameKeepsTheTypedTextAndReplacesForbiddenAndControlCharacters) {
    struct Case {
        std::string typed;
        std::string inName;
    };
    const Case cases[] = {
        {"ATU 9876 5432", "ATU 9876 5432"},
        {"98765/4321", "98765_4321"},
        {"a*b?c", "a_b_c"},
        {"ATU1\t2", "ATU1_2"},
        {"ATU1\n2", "ATU1_2"},
        {"ATU1\r\n2", "ATU1__2"},
        {std::string("\x01"
                     "A\x1F"),
         "_A_"},
        {"A\x7F"
         "B",
         "A_B"},
        {"A\x1B[31mB", "A_[31mB"},
        {"..", ".."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CertStoreFileName(c.typed, Moment()), "Registrierkasse_" + c.inName + "_2026-03-31_14-05-09.txt")
            << "typed: " << c.typed;
    }
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::vector<unsigned char> FakeDer(unsigned char fill) { return std::vector<unsigned char>(300, fill); }

// Many activations of one number in one second: one file each, each with its
// own certificate, earlier files untouched.
TEST(CertStoreTest, SameNumberWithinOneSecondNeverOverwrites) {
    TempDir dir;
    ScopedEnv home("HOME", dir.path());
    const std::string store = dir / "CertStore";

    std::vector<std::string> paths;
    std::vector<std::string> contents;
    for (unsigned char card = 1; card <= 5; ++card) {
        const std::string path = SaveToCertStore(FakeDer(card), "ATU 1234 5675");
        ASSERT_FALSE(path.empty());
        paths.push_back(path);
        contents.push_back(ReadFile(path));
        EXPECT_EQ(contents.back(), CertStorePem(FakeDer(card)));
        // Every earlier file byte for byte as it was written.
        for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(ReadFile(paths[i]), contents[i]) << paths[i];
    }
    EXPECT_EQ(FilesIn(store).size(), paths.size());
    // Within one second the names run "<name>.txt", "<name>-2.txt", "-3", ...
    // (a run that crossed into the next second starts a new row).
    std::map<std::string, int> perSecond;
    const size_t stemLength = std::string("Registrierkasse_ATU 1234 5675_2026-03-31_14-05-09").size();
    for (const std::string& path : paths) {
        const std::string name = path.substr(path.rfind('/') + 1);
        ASSERT_GE(name.size(), stemLength) << name;
        const std::string stem = name.substr(0, stemLength);
        const int n = ++perSecond[stem];
        EXPECT_EQ(name, stem + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".txt");
        EXPECT_EQ(path, store + "/" + name);
    }
}

// A name taken by a file of someone else, or by a link, is passed over: the
// link's target is not written.
TEST(CertStoreTest, TakenNamesAndLinksArePassedOver) {
    TempDir dir;
    ScopedEnv home("HOME", dir.path());
    const std::string store = dir / "CertStore";
    ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
    const std::time_t now = std::time(nullptr);
    // Prepare the names of this second and the next, in case the clock moves on.
    for (std::time_t when : {now, now + 1}) {
        const std::string name = CertStoreFileName("GLN", when);
        const std::string stem = store + "/" + name.substr(0, name.size() - 4);
        WriteFile(stem + ".txt", "someone else's");
        ASSERT_EQ(symlink((dir / "target").c_str(), (stem + "-2.txt").c_str()), 0);
    }
    const std::string path = SaveToCertStore(FakeDer(7), "GLN");
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.substr(path.size() - 6), "-3.txt") << path;
    EXPECT_EQ(ReadFile(path), CertStorePem(FakeDer(7)));
    EXPECT_FALSE(std::filesystem::exists(dir / "target"));
}

TEST(CertStoreTest, UnwritableFolderGivesNoPath) {
    TempDir dir;
    ScopedEnv home("HOME", dir.path());
    // The folder's place is a file.
    WriteFile(dir / "CertStore", "not a folder");
    EXPECT_EQ(SaveToCertStore(FakeDer(1), "ATU12345678"), "");
}

} // namespace
