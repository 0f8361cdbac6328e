/*
 * Runs the daemon to its end and exits with its status.
 */
#include "tessel_daemon/tessel.h"

int main() {
    return tessel::run_daemon();
}
