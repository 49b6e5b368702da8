// Settings read from the access file, the host and client rule lists, and the
// server file paths. One instance per process, read through cfg(); only the
// access-file loader and the few Parts that adjust a setting write it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

constexpr std::size_t ACCESS_PATH_MAX = 128;
constexpr std::size_t ACCESS_STRING_MAX = 256;
constexpr std::size_t PW_LABEL_MAX = 16;

enum connect_mode : int { CONNECT_OK = 0, CONNECT_REFUSE = 1, CONNECT_HANG = 2 };
enum pw_state : int { PW_NONE = 0, PW_FAILED = 1, PW_REQUIRED = 2 };
enum dup_policy_t : int { DUP_NEVER = 0, DUP_ALWAYS = 1, DUP_COMPARE = 2 };

// Host permission record.
struct host_perms {
    std::string pattern = "localhost";
    std::string pw_label;
    bool get_denied = true, put_denied = true, post_denied = true, update_denied = true;
    int connect = CONNECT_OK;
    int pw = PW_NONE;
};

enum client_permission : int { CLIENT_ALLOW = 0, CLIENT_DISALLOW = 1, CLIENT_HANG = 2 };

struct client_perms {
    std::string client;  // "-" matches every client
    std::string low;     // "-" for no bound
    std::string high;
    int permission = CLIENT_ALLOW;
};

constexpr int TIMER_INPUT = 0, TIMER_ACCESS = 1, TIMER_CONNECT = 2, TIMER_COUNT = 3;

struct settings_t {
    // Paths.
    std::string motdfile, sitefile, pwdfile, workdir, velkdir, dupdir, postdir;
    // Strings.
    std::string smtphost = "localhost", admin_email = "postmaster", bounce_email, test_email;
    // Password labels (comma-separated) whose sites may sign mail with the
    // checksum alone, without the MAC; empty by default.
    std::string mail_crc_only;
    // Integers.
    int elapse_time = 500, delay_time = 250, xmit_time = 60, email_time = 500;
    int lock_time = 250, hang_time = 60, max_hangs = 10, lock_wait = 60;
    int transmits = 2, post_lines = 1024, put_size = 102400, users = 100;
    int fuzzy_factor = 900, fuzzy_div = 4;
    int listen_backlog = 128;
    long log_hiwat = 512000, log_lowat = 384000;
    // Owners and modes.
    uid_t user = 0, db_user = 0;
    gid_t group = 0, db_group = 0;
    bool group_given = false;  // the file named a group (not "default")
    mode_t file_mode = 0644, dir_mode = 0755, db_file_mode = 0644, db_dir_mode = 0755;
    bool strip_ext = false;

    int timer_secs[TIMER_COUNT] = {60, 60, 600};
    std::uint32_t log_flags = 0xFFFFFFFF;
    int dup_policy = DUP_COMPARE;
    bool save_dups = false;

    // Rule lists of interfaces 0..3 (s, e, c, h), in file order.
    std::vector<host_perms> host_rules[4];
    std::vector<client_perms> client_rules[4];

    // Work directory layout and server files; empty until the first load.
    std::string lock_dir, server_dir, tmp_dir;
    // The kernel-lock files velkd takers queue on; kept out of the lock
    // directory, which holds only lock and user files. Empty until known.
    std::string sentinel_dir;
    std::string fuzzy_path, hist_path, log_path;

    std::string access_path = "/velk/access";
    bool loaded = false;
};

const settings_t& cfg();
settings_t& cfg_mut();
