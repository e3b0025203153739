// Test hook of the test host build (`ossilan_test_host`): the same `main` with
// ways for tests to look inside. Compiled only into the test host; the product
// `ossilan` has none of it, so nothing here can be switched on from the
// environment of a user.
//
// Environment read by the test host only:
//   OSSILAN_TEST_SCRIPT     a script file injected into the page at document start
//   OSSILAN_TEST_ARTIFACTS  folder for the window screenshots (the one at the
//                           report and those the page asks for by name)
//   OSSILAN_TEST_FAIL_CONTEXT=1  makes the configuration step fail
//   OSSILAN_TEST_DEADLINE_S  seconds the page has to report (default 90)
//   OSSILAN_TEST_MARK_FIRST_CALL=1  prints "first-command <name> <steady ns>"
//                                   when the page's first command arrives
// and, for the values handed to the command bodies (see `deps`):
//   OSSILAN_TEST_PROGRAM    the path taken as the running executable, so that
//                           the "engine" folder beside it is the one checked
//   OSSILAN_TEST_CATALOG    a JSON array of catalog rows used instead of the
//                           product's ({"id", "name", "url", "sha256", "bytes",
//                           "kv_bytes"} each)
//   OSSILAN_TEST_HUB_PORT   a loopback port that the model hub and its delivery
//                           hosts are routed to (port 443 of each name)
//   OSSILAN_TEST_HUB_CA     the certificate authority trusted for that hub
//   OSSILAN_TEST_BUDGET_MIB the hardware probe's budget in MiB, or "unknown"
//   OSSILAN_TEST_FREE_BYTES the free space reported for every folder
#pragma once

#include <ossilan/webapp/app.h>

#include "command_deps.h"

namespace ossilan::desktop::test_hook {

// `product` with what the variables above replace. A variable that cannot be
// read ends the process with a text on standard error and exit code 2.
CommandDeps deps(CommandDeps product);

// Adds the test script and the "__test_*" commands in front of `product`.
void install(webapp::Builder& builder, webapp::InvokeHandler product);

// Runs on the configuration thread before the context is assembled.
void before_context();

// Runs after the program's own run-event handling.
void after_run_event(webapp::AppHandle& app, webapp::RunEvent event);

}  // namespace ossilan::desktop::test_hook
