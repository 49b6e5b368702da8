/*
 * Points the process-wide settings and run state at a new directory for each test, so two fixtures
 * cannot be live at once; the log readers reopen cfg().log_path on every call.
 */
#include "unit_env.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/locks.h"
#include "core/process.h"
#include "core/settings.h"

void workdir_test::SetUp() {
    char tmpl[] = "/tmp/velk_unit_XXXXXX";
    // mkdtemp fills in the X's in place, so the template must be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    settings_t& c = cfg_mut();
    // The reset comes first, as it would wipe any field set before it.
    c = settings_t{};
    c.workdir = dir;
    c.user = c.db_user = geteuid();
    c.group = c.db_group = getegid();
    c.log_hiwat = c.log_lowat = 0;
    c.lock_wait = 2;
    c.lock_time = 20;
    make_work_dirs();
    set_server_files();
    proc().debug = proc().quiet = false;
    proc().mode = run_mode::admin;
    lock_register_defaults();
}

void workdir_test::TearDown() {
    proc().debug = proc().quiet = false;
    proc().mode = run_mode::admin;
    std::filesystem::remove_all(dir);
}

std::string workdir_test::log_text() const {
    std::ifstream in(cfg().log_path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> workdir_test::log_lines() const {
    std::vector<std::string> out;
    std::ifstream in(cfg().log_path);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::vector<std::string> workdir_test::log_messages() const {
    std::vector<std::string> out;
    for (const std::string& l : log_lines()) {
        auto pos = l.find("] ");
        out.push_back(pos == std::string::npos ? l : l.substr(pos + 2));
    }
    return out;
}
