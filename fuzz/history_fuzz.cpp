// Feeds arbitrary bytes to the history file reader as the history file.
// Taking a site's queue must give an ordered queue without duplicates; the
// rewritten file must hold only well-formed lines of known categories, be
// stable under a further rewrite and give the same queue back.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/categories.h"
#include "core/locks.h"
#include "core/process.h"
#include "core/settings.h"
#include "replication/history.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void spill(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

// Takes the whole queue of site as (category position, disc ID) pairs.
std::vector<std::pair<int, std::uint32_t>> take(const char* site) {
    std::vector<std::pair<int, std::uint32_t>> out;
    if (!hist_load(site)) std::abort();
    int n = hist_queue_length();
    char cat[MAX_CATEGORY_LEN + 1];
    std::uint32_t id = 0;
    while (hist_next(cat, sizeof cat, &id)) {
        int ci = category_index(cat);
        if (ci < 0) std::abort();
        out.emplace_back(ci, id);
    }
    if (static_cast<int>(out.size()) != n) std::abort();
    for (std::size_t i = 1; i < out.size(); i++)
        if (!(out[i - 1] < out[i])) std::abort();  // ascending, no duplicates
    return out;
}

void put_back(const std::vector<std::pair<int, std::uint32_t>>& pairs) {
    for (const auto& p : pairs)
        if (!hist_add(categories()[p.first].c_str(), p.second)) std::abort();
    if (!hist_commit()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/velk_histfuzz_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    static char* work = strdup(tmpl);
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(work, ec);
    });
    settings_t& c = cfg_mut();
    c.workdir = tmpl;
    c.user = geteuid();
    c.group = getegid();
    c.log_flags = 0;
    c.log_hiwat = c.log_lowat = 0;
    make_work_dirs();
    set_server_files();
    proc().mode = run_mode::admin;
    lock_register_defaults();
    set_categories({"misc", "rock", "jazz"});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = cfg().hist_path;
    spill(path, data, size);

    // Every line of the input through both line parsers.
    std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
        hist_line h = hist_parse_line(l.c_str());
        if (h.kind == hist_line_kind::entry && h.name.empty()) std::abort();
        std::string cat;
        std::uint32_t id;
        if (uhist_parse_line(l.c_str(), cat, id) && cat.empty()) std::abort();
    }

    std::vector<std::pair<int, std::uint32_t>> alpha = take("alpha");
    put_back(alpha);

    // The rewritten file: well-formed lines only, known categories only.
    const std::string once = slurp(path);
    std::istringstream out(once);
    bool in_section = false;
    int alpha_sections = 0;
    for (std::string l; std::getline(out, l);) {
        hist_line h = hist_parse_line(l.c_str());
        if (h.kind == hist_line_kind::start) {
            in_section = true;
            if (h.name == "alpha") alpha_sections++;
        } else if (h.kind != hist_line_kind::entry || !in_section ||
                   category_index(h.name.c_str()) < 0) {
            std::abort();
        }
    }
    if (alpha_sections > 1 || (alpha_sections == 1) != !alpha.empty()) std::abort();

    // A rewrite that changes nothing leaves the bytes alone (only the
    // section order may move alpha to the end, where it already is). The
    // site taken must have no section, or its section would move too.
    std::string idle = "nobody";
    while (("\n" + once).find("\nStart " + idle + "\n") != std::string::npos) idle += "x";
    if (!hist_load(idle.c_str()) || !hist_commit()) std::abort();
    if (slurp(path) != once) std::abort();
    if (take("alpha") != alpha) std::abort();
    hist_drop();
    return 0;
}
