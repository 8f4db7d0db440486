// Collects the log lines written while it lives, with the given filter
// directives ("zoqplayer_lib::dns=debug"); the default keeps every line.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace zoq::test {

class LogCapture {
public:
    explicit LogCapture(std::string directives = "") {
        std::lock_guard lock(mutex());
        lines().clear();
        core::log::set_sink(&sink);
        core::log::install(core::log::Filter::parse(directives), false);
    }
    ~LogCapture() {
        core::log::set_sink(nullptr);
        core::log::install(core::log::Filter::parse(""), false);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> all() const {
        std::lock_guard lock(mutex());
        return lines();
    }
    // Every line, one a line: for a failure message.
    std::string text() const {
        std::string out;
        for (const auto& l : all()) out += l + "\n";
        return out;
    }
    // Lines that contain `needle`, in order.
    std::vector<std::string> matching(std::string_view needle) const {
        std::vector<std::string> out;
        for (const auto& l : all())
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }
    // Index of the first line containing `needle`, or -1.
    int index_of(std::string_view needle) const {
        auto v = all();
        for (std::size_t i = 0; i < v.size(); ++i)
            if (v[i].find(needle) != std::string::npos) return static_cast<int>(i);
        return -1;
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> v;
        return v;
    }
    static void sink(std::string_view line) {
        std::lock_guard lock(mutex());
        lines().emplace_back(line);
    }
};

}  // namespace zoq::test
