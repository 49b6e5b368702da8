// Settings read from the access file, the host and client rule lists, and the
// server file paths. One instance per process, read through cfg(); only the
// access-file loader and the few steps that adjust a setting write it.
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

// Every setting the access file can give starts at its default from the
// access-file key table (core/access.cpp), the one place defaults are written;
// the constructor fills them from it.
struct settings_t {
    settings_t();

    // Paths.
    std::string motdfile, sitefile, pwdfile, workdir, velkdir, dupdir, postdir;
    // Strings.
    std::string smtphost, admin_email, bounce_email, test_email;
    // Password labels (comma-separated) whose sites may sign mail with the
    // checksum alone, without the MAC.
    std::string mail_crc_only;
    // Integers.
    int elapse_time{}, delay_time{}, xmit_time{}, email_time{};
    int lock_time{}, hang_time{}, max_hangs{}, lock_wait{};
    int transmits{}, post_lines{}, put_size{}, users{};
    int fuzzy_factor{}, fuzzy_div{};
    int listen_backlog{};
    long log_hiwat{}, log_lowat{};
    // Owners and modes.
    uid_t user{}, db_user{};
    gid_t group{}, db_group{};
    bool group_given = false;  // the file named a group (not "default")
    mode_t file_mode{}, dir_mode{}, db_file_mode{}, db_dir_mode{};
    bool strip_ext{};

    int timer_secs[TIMER_COUNT]{};
    std::uint32_t log_flags{};
    int dup_policy{};
    bool save_dups{};

    // Rule lists of interfaces 0..3 (s, e, c, h), in file order.
    std::vector<host_perms> host_rules[4];
    std::vector<client_perms> client_rules[4];

    // Work directory layout and server files; empty until the first load.
    std::string lock_dir, server_dir, tmp_dir;
    // The kernel-lock files velkd takers queue on; kept out of the lock
    // directory, which holds only lock and user files. Empty until known.
    std::string sentinel_dir;
    // Spare user files can move between the lock and the sentinel
    // directory: both are on one file system.
    bool user_file_spares = false;
    std::string fuzzy_path, hist_path, log_path;

    std::string access_path = "/velk/access";
    bool loaded = false;
};

const settings_t& cfg();
settings_t& cfg_mut();
