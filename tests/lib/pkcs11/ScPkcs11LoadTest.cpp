#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/TempDir.h"

namespace {

std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A missing module fails Init with the loader's message on standard error;
// every call then fails cleanly, and a later init() loads the module once
// it can be found.
TEST(ScPkcs11Load, MissingModuleFailsAndIsRetried) {
    fenrola::testsupport::TempDir dir;
    const std::string modules = dir / "modules";
    ASSERT_EQ(mkdir(modules.c_str(), 0700), 0);
    const std::string command = "LD_LIBRARY_PATH='" + modules + "' '" FENROLA_LOAD_CHILD "' '" + modules + "' '" +
                                FENROLA_FAKE_P11_PATH "' >'" + (dir / "out") + "' 2>'" + (dir / "err") + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    const std::vector<std::string> expected = {
        // constructor
        "M:PKCS11 INIT", "M:PKCS11 LoadLibrary", "E:PKCS11 LoadLibrary ERROR",
        // init() tries again
        "M:PKCS11 INIT", "M:PKCS11 LoadLibrary", "E:PKCS11 LoadLibrary ERROR", "init:0", "M:PKCS11 GetSlots",
        "E:PKCS11 Proc_C_GetSlotList ERROR0x54", "slots:0", "M:PKCS11 SendAPDU",
        "E:Failed C_CardTransmit, not implemented", "apdu:0", "atr:",
        // the module has appeared
        "M:PKCS11 INIT", "M:PKCS11 LoadLibrary", "M:PKCS11 Proc_C_Initialize",
        "M:m_Manufacturer: ", "M:m_Description: ", "M:m_Version: 0.0", "init:1", "M:PKCS11 Destroy"};
    EXPECT_EQ(ReadLines(dir / "out"), expected);

    std::ifstream err(dir / "err");
    std::stringstream text;
    text << err.rdbuf();
    EXPECT_NE(text.str().find("libSelvioP11.so: cannot open shared object file"), std::string::npos) << text.str();
}

} // namespace
