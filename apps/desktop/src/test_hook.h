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
//   OSSILAN_TEST_MARK_FIRST_CALL=1  prints "first-command <name> <steady ns>"
//                                   when the page's first command arrives
#pragma once

#include <ossilan/webapp/app.h>

namespace ossilan::desktop::test_hook {

// Adds the test script and the "__test_*" commands in front of `product`.
void install(webapp::Builder& builder, webapp::InvokeHandler product);

// Runs on the configuration thread before the context is assembled.
void before_context();

// Runs after the program's own run-event handling.
void after_run_event(webapp::AppHandle& app, webapp::RunEvent event);

}  // namespace ossilan::desktop::test_hook
