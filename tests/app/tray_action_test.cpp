/*
 * Checks the readable text forms of tray actions and report failures, and how menu_ids numbers
 * repeated actions in one menu. The expected strings show the format: alternatives without data
 * appear as bare names, optional fields as Some(...) or None, and strings are quoted with inner
 * quotes and newlines escaped.
 */
#include "app/tray_action.h"

#include <gtest/gtest.h>

#include "core/account/reports.h"

namespace {

using marrowvane::tray::TrayAction;
using marrowvane_core::account::reports::Failure;

TEST(TrayAction, ReadableForms) {
  struct Case {
    TrayAction action;
    const char* form;
  };
  const Case cases[] = {
      {{TrayAction::Open{}}, "Open"},
      {{TrayAction::GoTo{"Studio \"left\""}}, R"(GoTo("Studio \"left\""))"},
      {{TrayAction::BeScreenFor{}}, "BeScreenFor(None)"},
      {{TrayAction::BeScreenFor{"ab12"}}, R"(BeScreenFor(Some("ab12")))"},
      {{TrayAction::PauseClipboard{15}}, "PauseClipboard(Some(15))"},
      {{TrayAction::PauseClipboard{}}, "PauseClipboard(None)"},
      {{TrayAction::SendClipboardToAll{}}, "SendClipboardToAll"},
      {{TrayAction::TestLink{"line\nbreak"}}, R"(TestLink("line\nbreak"))"},
      {{TrayAction::Quit{}}, "Quit"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.action.readable(), c.form);
}

TEST(TrayAction, RepeatedActionsInOneMenuAreNumbered) {
  // The second and third Wake("a") get #2 and #3, while the first and Wake("b") stay plain.
  // Counting is per readable form across the whole menu, and a different action in between does
  // not reset it.
  std::vector<TrayAction> menu{{TrayAction::Wake{"a"}}, {TrayAction::Report{}}, {TrayAction::Wake{"a"}},
                               {TrayAction::Wake{"b"}}, {TrayAction::Wake{"a"}}};
  EXPECT_EQ(marrowvane::tray::menu_ids(menu),
            (std::vector<std::string>{R"(Wake("a"))", "Report", R"(Wake("a")#2)", R"(Wake("b"))", R"(Wake("a")#3)"}));
}

TEST(ReportFailure, ReadableForms) {
  // Failure follows the same quoting and bare-name rules as TrayAction, and numeric codes such as
  // 503 are printed unquoted.
  EXPECT_EQ((Failure{Failure::TooMany{}}).readable(), "TooMany");
  EXPECT_EQ((Failure{Failure::Refused{"over \"quota\""}}).readable(), R"(Refused("over \"quota\""))");
  EXPECT_EQ((Failure{Failure::Server{503}}).readable(), "Server(503)");
  EXPECT_EQ((Failure{Failure::Network{"timed out"}}).readable(), R"(Network("timed out"))");
}

}  // namespace
