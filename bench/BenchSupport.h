#pragma once
// What the activation benches share: the card families they run and what
// they print around their figures.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace fenrola::bench {

// One card of each family, as the testbed's card tool names it.
struct Family {
    const char* name;
    const char* kind;
};
inline constexpr Family kFamilies[] = {{"ACOS", "acos-a04"}, {"CardOS", "cardos53"}};

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The figures are only comparable on an idle machine; this says how idle it was.
inline std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

} // namespace fenrola::bench
