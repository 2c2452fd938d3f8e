/*
 * Checks how scPKCS11Logging passes texts to the error and message hooks: how two parts are
 * joined, how a number is added in hex, how text from the module is escaped and cut, and how
 * CollectErrors keeps errors out of the hooks and standard error. The hooks are process-wide
 * state, so each test clears the global vectors, installs its hooks and then resets them to
 * nullptr so later tests start with no hooks.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "lib/scPKCS11Logging.h"

using Quarvel::scPKCS11Logging;

namespace {

// Every text passed to OnError is stored here, in call order, so the test can compare exact
// strings.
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
    // Two text parts are joined by one space: "Label:" and "C.CH.SIG" give "Label: C.CH.SIG".
    scPKCS11Logging::LogMessage("Label:", "C.CH.SIG");
    scPKCS11Logging::LogError("Key not found !!!");
    scPKCS11Logging::LogError("a", "b");
    // A number is appended with no space as 0x and lowercase hex: 3 gives "...ERROR0x3", 0x1A0
    // gives "=0x1a0", 0 gives "0x0", and ~0ul gives sixteen f's on a 64-bit unsigned long.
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

// Labels, serials and models come from the module: escaped and cut before
// they reach the log, so a token cannot forge lines or drive a terminal.
TEST(ScPkcs11Logging, ModuleStringsAreEscapedAndCut) {
    g_Errors.clear();
    g_Messages.clear();
    scPKCS11Logging::SetErrorLoggingFunc(&OnError);
    scPKCS11Logging::SetMessageLoggingFunc(&OnMessage);
    struct Case {
        std::string value;
        std::string logged;
    };
    // Control bytes become \x with two uppercase hex digits (newline to \x0A, ESC to \x1B, BEL to
    // \x07). A value over 4096 bytes keeps its first 4096 and gains "... (N bytes)". The first
    // part's trailing space plus the joining space gives two spaces.
    const Case cases[] = {
        {"1234567890ABCDEF", "token serial:  1234567890ABCDEF"},
        {"SERIAL\n2026-01-01 ERROR forged", "token serial:  SERIAL\\x0A2026-01-01 ERROR forged"},
        {"\x1b]0;title\x07", "token serial:  \\x1B]0;title\\x07"},
        {std::string(5000, 's'), "token serial:  " + std::string(4096, 's') + "... (5000 bytes)"},
    };
    for (const Case& c : cases) scPKCS11Logging::LogMessage("token serial: ", c.value);
    // Escaping applies to errors as well: the trailing carriage return is logged as \x0D.
    scPKCS11Logging::LogError("Label:", "C.CH.SIG\r");
    scPKCS11Logging::SetErrorLoggingFunc(nullptr);
    scPKCS11Logging::SetMessageLoggingFunc(nullptr);
    ASSERT_EQ(g_Messages.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(g_Messages[i], cases[i].logged);
    EXPECT_EQ(g_Errors, std::vector<std::string>{"Label: C.CH.SIG\\x0D"});
}

// While collected, errors and the loader's message go neither to the hooks
// nor to standard error; nested collections keep their own lines.
TEST(ScPkcs11Logging, CollectedErrorsStayOffTheLogAndStandardError) {
    g_Errors.clear();
    scPKCS11Logging::SetErrorLoggingFunc(&OnError);
    const bool old = scPKCS11Logging::LoaderErrorsToStderr();
    // Loader errors are sent to standard error here so the test can show that collection
    // suppresses them. The old setting is restored afterwards.
    scPKCS11Logging::SetLoaderErrorsToStderr(true);
    testing::internal::CaptureStderr();
    std::vector<std::string> outer, inner;
    {
        scPKCS11Logging::CollectErrors collect;
        scPKCS11Logging::LoaderError("libSelvioP11.so: cannot open shared object file");
        {
            // The inner collector takes the LogError line for itself, so the outer collector
            // receives only the loader message.
            scPKCS11Logging::CollectErrors nested;
            scPKCS11Logging::LogError("PKCS11 LoadLibrary ERROR");
            inner = nested.Lines();
        }
        outer = collect.Lines();
    }
    // Once both collectors are gone, a loader error goes to standard error again, with a newline
    // added.
    scPKCS11Logging::LoaderError("uncollected");
    const std::string said = testing::internal::GetCapturedStderr();
    scPKCS11Logging::SetLoaderErrorsToStderr(old);
    scPKCS11Logging::SetErrorLoggingFunc(nullptr);
    EXPECT_EQ(outer, std::vector<std::string>{"libSelvioP11.so: cannot open shared object file"});
    EXPECT_EQ(inner, std::vector<std::string>{"PKCS11 LoadLibrary ERROR"});
    EXPECT_TRUE(g_Errors.empty());
    EXPECT_EQ(said, "uncollected\n");
}

} // namespace
