#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/scPKCS11Logging.h"

using Quarvel::scPKCS11Logging;

namespace {

std::vector<std::string> g_Errors;
std::vector<std::string> g_Messages;
void OnError(const char* text) { g_Errors.push_back(text); }
void OnMessage(const char* text) { g_Messages.push_back(text); }

TEST(ScPkcs11Logging, HooksReceiveTheTexts) {
    g_Errors.clear();
    g_Messages.clear();
    // Without hooks nothing happens.
    scPKCS11Logging::SetErrorLoggingFunc(nullptr);
    scPKCS11Logging::SetMessageLoggingFunc(nullptr);
    scPKCS11Logging::LogError("lost");
    scPKCS11Logging::LogMessage("lost");

    scPKCS11Logging::SetErrorLoggingFunc(&OnError);
    scPKCS11Logging::SetMessageLoggingFunc(&OnMessage);
    scPKCS11Logging::LogMessage("PKCS11 INIT");
    scPKCS11Logging::LogMessage("Label:", "C.CH.SIG");
    scPKCS11Logging::LogError("Key not found !!!");
    scPKCS11Logging::LogError("a", "b");
    scPKCS11Logging::LogError("PKCS11 Proc_C_OpenSession ERROR", 3ul);
    scPKCS11Logging::LogError("Failed do Reset, rv =", 0x1A0ul);
    scPKCS11Logging::LogError("zero", 0ul);
    scPKCS11Logging::LogError("max", ~0ul);
    scPKCS11Logging::SetErrorLoggingFunc(nullptr);
    scPKCS11Logging::SetMessageLoggingFunc(nullptr);

    EXPECT_EQ(g_Messages, (std::vector<std::string>{"PKCS11 INIT", "Label: C.CH.SIG"}));
    EXPECT_EQ(g_Errors, (std::vector<std::string>{"Key not found !!!", "a b", "PKCS11 Proc_C_OpenSession ERROR0x3",
                                                  "Failed do Reset, rv =0x1a0", "zero0x0", "max0xffffffffffffffff"}));
}

} // namespace
