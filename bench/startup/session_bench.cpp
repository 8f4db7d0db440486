// The first login of a large source and the resume at the next start, in the
// real window under a private Xvfb: the session test program
// (tests/shell/app/session_main.cpp, the product page with a driver script)
// registers a fake Xtream panel on 127.0.0.1 as a guest and is started again
// on the same data, which resumes the saved session. Each start's page reports
// when the form was submitted, when the main interface's sidebar appeared and
// its performance marks, then times the floors through the same bridge in the
// same run:
//   first login   `ingest_catalog` alone, the same account into a database of
//                 its own (after the first login's search index is in);
//   resume        `load_light_catalog` of the same catalogue: the bridge
//                 moving the reply, and its parse, and nothing else.
// Each round is one first login and one resume in a fresh data folder; it
// prints every round with its steps, the page's turns of 50 ms or more (the
// driver's late timer: before and after the login's main interface, during
// the resume and during its floor) and the load average, then the medians
// and the ratios (targets: first login <= 2x ingest_catalog; resume <= 1.5x
// its floor and under 2 s).
//
//   build/bin/bench_session [--titles=N] [--rounds=N] [--app=PATH] [--marks]
// --titles: 300000 by default (80 % films, 10 % series, 10 % channels,
// the shares of ui/bench/catalogue.bench.ts); --app: another build of the
// session test program (a copy kept from before a change, say); --marks: every
// performance mark of each start, after its start.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fake_panel.hpp"
#include "harness_client.hpp"
#include "keyring_session.hpp"
#include "window_support.hpp"

namespace {
using zoq::test::Program;
using zoq::test::TempDir;
using zoq::test::XServer;

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double num(const nlohmann::json& j, const char* key) {
    return j.contains(key) && j[key].is_number() ? j[key].get<double>() : -1;
}

double mark(const nlohmann::json& r, const char* name) {
    return r.contains("marks") && r["marks"].contains(name) ? r["marks"][name].get<double>() : -1;
}

struct Start {
    nlohmann::json session, floors;
    bool ok = false;
};

// One start of the program on the data folder, until both of its reports; then its window is closed.
Start run_once(const std::string& app, const XServer& x, const TempDir& dir, const std::vector<std::string>& env) {
    Start s;
    Program program(app, x, dir.path(), env);
    nlohmann::json line = zoq::test::wait_report(program, "session", std::chrono::seconds(1800));
    if (!line.is_null() && line["results"].size() == 1) s.session = line["results"][0];
    line = zoq::test::wait_report(program, "floors", std::chrono::seconds(1800));
    if (!line.is_null() && line["results"].size() == 1) s.floors = line["results"][0];
    s.ok = s.session.is_object() && !s.session.contains("error") && s.floors.is_object() && !s.floors.contains("error");
    if (!s.ok)
        std::fprintf(stderr, "a start failed: %s %s\n%s\n", s.session.dump().c_str(), s.floors.dump().c_str(),
                     program.stderr_text().substr(0, 4000).c_str());
    if (auto window = zoq::test::find_x_window(x.display(), "Zoq Player")) zoq::test::close_x_window(x.display(), window->id);
    if (!program.wait_exit(std::chrono::seconds(60))) program.send_signal(SIGKILL);
    return s;
}

// The page's turns of 50 ms or more (the driver's late timer, [start, ms]) from `from` to `to`: how
// many, the longest, and the longest five with when each began after `from`.
std::string busy_turns(const nlohmann::json& floors, double from, double to) {
    if (!floors.contains("busy")) return "not reported (an older session program)";
    std::vector<std::pair<double, double>> turns;  // ms, start after `from`
    for (const auto& b : floors["busy"]) {
        const double at = b[0].get<double>();
        if (at >= from && at < to) turns.emplace_back(b[1].get<double>(), at - from);
    }
    std::sort(turns.begin(), turns.end(), [](auto& a, auto& b) { return a.first > b.first; });
    double all = 0;
    for (const auto& t : turns) all += t.first;
    char buf[160];
    std::snprintf(buf, sizeof buf, "%zu, %.0f ms in all, the longest %.0f ms", turns.size(), all,
                  turns.empty() ? 0.0 : turns[0].first);
    std::string out = buf;
    for (std::size_t i = 0; i < turns.size() && i < 5; ++i) {
        std::snprintf(buf, sizeof buf, "%s%.0f ms at +%.0f ms", i == 0 ? " (" : ", ", turns[i].first, turns[i].second);
        out += buf;
    }
    return turns.empty() ? out : out + ")";
}

// Every mark of a start, ms after `from`, in time order (--marks).
std::string all_marks(const nlohmann::json& r, double from) {
    std::vector<std::pair<double, std::string>> marks;
    if (r.contains("marks"))
        for (const auto& [name, at] : r["marks"].items()) marks.emplace_back(at.get<double>() - from, name);
    std::sort(marks.begin(), marks.end());
    std::string out;
    char buf[160];
    for (const auto& [at, name] : marks) {
        std::snprintf(buf, sizeof buf, "%s%s +%.0f", out.empty() ? "" : ", ", name.c_str(), at);
        out += buf;
    }
    return out;
}

std::string step(const char* name, double from, double to, double whole) {
    if (from < 0 || to < 0) return std::string(name) + " ?";
    char buf[200];
    std::snprintf(buf, sizeof buf, "%s %.0f ms (%.0f %%)", name, to - from, 100 * (to - from) / whole);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t titles = 300'000;
    int rounds = 3;
    std::string app = ZOQ_SHELL_SESSION_APP_PATH;
    bool marks = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--marks") {
            marks = true;
            continue;
        }
        if (a.rfind("--app=", 0) == 0) {
            app = a.substr(6);
            continue;
        }
        if (a.rfind("--titles=", 0) == 0) titles = std::strtoul(a.c_str() + 9, nullptr, 10);
        else if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(a.c_str() + 9));
        else {
            std::fprintf(stderr, "usage: bench_session [--titles=N] [--rounds=N] [--app=PATH] [--marks]\n");
            return 2;
        }
    }
    zoq::test::PanelCatalog catalog{.movies = titles * 8 / 10, .series = titles / 10, .live = titles / 10, .categories = 40};
    std::printf("bench_session: %zu films, %zu series, %zu channels; program %s; generating the panel's lists...\n",
                catalog.movies, catalog.series, catalog.live, app.c_str());
    std::fflush(stdout);
    zoq::test::FakePanel panel(catalog);
    XServer x;
    if (!x.running()) {
        std::fprintf(stderr, "no Xvfb\n");
        return 1;
    }
    std::vector<double> logins, ingests, resumes, lights, search_in;
    for (int r = 1; r <= rounds; ++r) {
        zoq::test::KeyringSession keyring;
        TempDir dir;
        std::vector<std::string> env = keyring.env();
        env.push_back("ZOQ_TEST_PANEL_HOST=" + panel.host());
        env.push_back("ZOQ_TEST_PANEL_USER=" + panel.options().username);
        env.push_back("ZOQ_TEST_PANEL_PASS=" + panel.options().password);
        env.push_back("ZOQ_TEST_SESSION_FLOORS=1");
        const std::string load_before = load_average();
        Start login = run_once(app, x, dir, env);
        Start resume = login.ok ? run_once(app, x, dir, env) : Start{};
        if (!login.ok || !resume.ok) return 1;
        const nlohmann::json& l = login.session;
        const double submit = num(l, "submitAt"), main_at = num(l, "mainAt");
        const double login_ms = main_at - submit, ingest_ms = num(login.floors, "ingestMs");
        const double in_ms = num(login.floors, "searchInAt") - submit;
        std::printf("round %d (load average %s before, %s after)\n", r, load_before.c_str(), load_average().c_str());
        std::printf("  first login to the main interface %.0f ms; ingest_catalog alone %.0f ms; ratio %.2fx; search index in %.0f ms after the sign-in\n",
                    login_ms, ingest_ms, login_ms / ingest_ms, in_ms);
        std::printf("    steps: %s, %s, %s, %s\n",
                    step("sign-in to the light catalogue's request (authentication, ingestion, ...)", submit,
                         mark(l, "catalog-read-start"), login_ms).c_str(),
                    step("load_light_catalog reply", mark(l, "catalog-read-start"), mark(l, "catalog-read-end"), login_ms).c_str(),
                    step("indexes built", mark(l, "catalog-read-end"), mark(l, "catalog-indexed"), login_ms).c_str(),
                    step("indexes to the main interface", mark(l, "catalog-indexed"), main_at, login_ms).c_str());
        // The marks of a newer page: the ingestion's request inside the first step, the build inside the third.
        if (mark(l, "ingest-start") >= 0 && mark(l, "catalog-built") >= 0)
            std::printf("      of which: %s, %s, %s; %s, %s\n",
                        step("sign-in to ingest_catalog", submit, mark(l, "ingest-start"), login_ms).c_str(),
                        step("ingest_catalog", mark(l, "ingest-start"), mark(l, "ingest-end"), login_ms).c_str(),
                        step("its end to the light catalogue's request", mark(l, "ingest-end"), mark(l, "catalog-read-start"), login_ms).c_str(),
                        step("the build", mark(l, "catalog-read-end"), mark(l, "catalog-built"), login_ms).c_str(),
                        step("the title links", mark(l, "catalog-built"), mark(l, "catalog-indexed"), login_ms).c_str());
        if (marks) {
            std::printf("      marks after the sign-in: %s; main interface +%.0f\n", all_marks(l, submit).c_str(),
                        login_ms);
            // On the wall clock (ms since the epoch), to find the two ingestions in a profile taken beside the run.
            std::printf("      wall clock: sign-in %.0f, the floor's ingest_catalog %.0f to %.0f\n", submit,
                        num(login.floors, "lightAt") - ingest_ms, num(login.floors, "lightAt"));
        }
        std::printf(
            "    page busy 50 ms or more at a time: from the sign-in to the main interface %s; after it until the "
            "search index was in %s\n",
            busy_turns(login.floors, submit, main_at).c_str(),
            busy_turns(login.floors, main_at, num(login.floors, "searchInAt")).c_str());
        const nlohmann::json& s = resume.session;
        const double start = mark(s, "resume-start"), resumed = num(s, "mainAt");
        const double resume_ms = resumed - start, light_ms = num(resume.floors, "lightMs");
        std::printf("  resume to the main interface %.0f ms; floor (load_light_catalog over the bridge, parsed) %.0f ms; ratio %.2fx\n",
                    resume_ms, light_ms, resume_ms / light_ms);
        std::printf("    steps: %s, %s, %s, %s\n", step("resume start to the light catalogue's request", start, mark(s, "catalog-read-start"), resume_ms).c_str(),
                    step("load_light_catalog reply", mark(s, "catalog-read-start"), mark(s, "catalog-read-end"), resume_ms).c_str(),
                    step("indexes built", mark(s, "catalog-read-end"), mark(s, "catalog-indexed"), resume_ms).c_str(),
                    step("indexes to the main interface", mark(s, "catalog-indexed"), resumed, resume_ms).c_str());
        if (mark(s, "catalog-built") >= 0)
            std::printf("      of which: %s, %s\n", step("the build", mark(s, "catalog-read-end"), mark(s, "catalog-built"), resume_ms).c_str(),
                        step("the title links", mark(s, "catalog-built"), mark(s, "catalog-indexed"), resume_ms).c_str());
        if (marks) std::printf("      marks after the resume's start: %s; main interface +%.0f\n", all_marks(s, start).c_str(), resume_ms);
        std::printf(
            "    page busy 50 ms or more at a time from the resume's start to the main interface: %s; during the floor "
            "%s\n",
            busy_turns(resume.floors, start, resumed).c_str(),
            busy_turns(resume.floors, num(resume.floors, "lightAt"), num(resume.floors, "lightAt") + light_ms).c_str());
        std::fflush(stdout);
        logins.push_back(login_ms);
        ingests.push_back(ingest_ms);
        resumes.push_back(resume_ms);
        lights.push_back(light_ms);
        search_in.push_back(in_ms);
    }
    const double lm = median(logins), im = median(ingests), rm = median(resumes), fm = median(lights);
    std::printf("medians over %d rounds (load average %s):\n", rounds, load_average().c_str());
    std::printf("  first login %.0f ms / ingest_catalog %.0f ms = %.2fx (target <= 2x); search index in at %.0f ms\n", lm, im,
                lm / im, median(search_in));
    std::printf("  resume %.0f ms / its floor %.0f ms = %.2fx (target <= 1.5x, and under 2000 ms)\n", rm, fm, rm / fm);
    return 0;
}
