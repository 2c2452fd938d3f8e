// Runs the wrapper in a process whose library path (given at start, as the
// loader reads it only then) holds no module at first; prints what it sees,
// one line per observation, for lib_pkcs11_load_test to check.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "lib/scPKCS11.h"

namespace {
void OnError(const char* text) { std::cout << "E:" << text << "\n"; }
void OnMessage(const char* text) { std::cout << "M:" << text << "\n"; }
} // namespace

// argv[1]: the folder on LD_LIBRARY_PATH, argv[2]: a module to link there later.
int main(int argc, char** argv) {
    if (argc != 3) return 2;
    Quarvel::scPKCS11Logging::SetErrorLoggingFunc(&OnError);
    Quarvel::scPKCS11Logging::SetMessageLoggingFunc(&OnMessage);
    Quarvel::scPKCS11 token;
    const bool firstInit = token.init();
    std::cout << "init:" << firstInit << "\n";
    std::vector<Quarvel::SlotStruct*> slots;
    const bool listed = token.GetSlots(slots);
    std::cout << "slots:" << listed << "\n";
    std::string response;
    const bool sent = token.SendAPDU_HEX("00A4000C023F00", response);
    std::cout << "apdu:" << sent << "\n";
    const std::string atr = token.ReadATR(true);
    std::cout << "atr:" << atr << "\n";
    const std::string link = std::string(argv[1]) + "/libSelvioP11.so";
    if (symlink(argv[2], link.c_str()) != 0) return 3;
    const bool secondInit = token.init();
    std::cout << "init:" << secondInit << "\n";
    token.destroy();
    return 0;
}
