// Mail mode: one incoming message per process. A submission is checked like
// a velk write and stored in the post directory; a command runs through the
// form-command step in a child process and its output is mailed back; a
// message that cannot be handled is answered with a reply that quotes it.
// Only when no reply can be sent is the failure written to standard error,
// with exit status 1, so that the mail system reports it itself.
//
// Replies go only to the reply address that the intake parsed from the
// sender line (MH_SENDER), never to any other text of the message.
//
// Settings read: admin_email, bounce_email, test_email, postdir (and, by the
// layers used, smtphost, db_dir_mode, db_user, db_group, post_lines).
// Temporary files live in the work directory's tmp and are removed before
// the process ends. mail_main ends the process; the other operations never
// do (except where a lower layer ends it on exhausted resources).
#pragma once

#include <cstdio>
#include <span>
#include <string>

#include "frontends/mail_in.h"

// The mode word passed between the operations. 0x04 and 0x08 are the body
// forms of smtp_send_mail (MAIL_MODE_MULTIPART, MAIL_MODE_QP in net/smtp.h).
constexpr int MAIL_FAILURE = 0x01;  // a failure reply: there is an error text
constexpr int MAIL_TEST = 0x02;     // test-response mode (-M)

// Processes the message on standard input and ends the process: status 0
// when it was handled (possibly by a rejection reply), else 1.
[[noreturn]] void mail_main(session& s, int mode);

// Results 0 (ok) or 1 (failed, with the error text in err, MAIL_ERR_LEN
// bytes). body: the decoded body, open for reading.
// s: the process's session, whose interface and host permission record the
// operation sets.
mail_rc mail_submission(session& s, std::FILE* body, const mail_header& h, int mode, char* err);
mail_rc mail_run_command(session& s, std::FILE* body, const mail_header& h, int mode, char* err);

// Composes and sends one reply to the record's reply address (and a copy
// when the kind's copy address is set); ok when it was sent.
mail_rc mail_reply(std::FILE* source, const mail_header& h, int mode, const char* err);

// ---- Composition, apart from any I/O but the reply file ------------------

enum class reply_kind {
    test_ok,         // submission, test response
    submit_failed,   // submission rejected
    test_failed,     // test submission rejected
    command_ok,      // command output
    command_failed,  // command rejected
    other,           // neither a submission nor a command
};

enum class reply_copy { none, test, bounce };

// The texts of one reply.
struct reply_plan {
    reply_kind kind;
    std::string subject;
    std::span<const char* const> intro;    // formats with the error text
    bool quoted;                           // "> %s" body lines
    std::span<const char* const> trailer;  // formats with admin_email
    reply_copy copy;
};

reply_kind mail_reply_kind(const mail_header& h, int mode);
reply_plan mail_reply_plan(const mail_header& h, int mode);
// The copy address of the plan (empty: no copy).
std::string mail_copy_address(const reply_plan& p);

// Writes the note line, the intro, every line of the rewound source and the
// trailer to out. False when a write failed.
bool mail_compose(std::FILE* out, std::FILE* source, const mail_header& h, const reply_plan& p,
                  const char* err);

// Writes fmt with every "%s" replaced by arg and "%%" by "%" (arg is never
// read as a format). False when the write failed.
bool write_with_arg(std::FILE* out, const char* fmt, const char* arg);
