// Program entry: command-line grammar, run-mode selection, privilege test,
// start-up order, signals, category scan and the jobs in their fixed order.
#pragma once

int velkd_main(int argc, char** argv);

// Installs the server's signal dispositions (start-up and after fork).
void install_signals();
// The server's signal handler (also used by the listener for hang-up).
void server_signal_handler(int sig);
void switch_identity();
