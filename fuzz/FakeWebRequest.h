/*
 * Shared exchange: the status and body every request returns, plus recorded URIs.
 */
#pragma once
#include <string>
#include <vector>

namespace fenrola::fuzz {

struct FakeExchange {
    int status = 200;
    std::string body;
    std::vector<std::string> uris;
};

FakeExchange& Exchange();

} // namespace fenrola::fuzz
