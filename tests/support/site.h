// A site for the server in a scratch directory and the server started on it:
// the fixture of the end-to-end tests of what the server answers. A site is
// its three templates (the home page's base and index, and the sign-up's
// confirmation); a test may add files before the server starts.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "support/server_process.h"

namespace testing_support {

struct SiteTemplates {
  std::string base;
  std::string index;
  std::string confirmation;
};

// The plain site: the home page is "<html><title>Velmora</title><p>Velmora
// home</p></html>", a confirmation "<p>Thanks EMAIL</p>".
inline SiteTemplates plain_site() {
  return {
      R"({{define "base"}}<html><title>{{.Title}}</title>{{block "content" .}}{{end}}</html>{{end}})",
      R"({{define "content"}}<p>{{.Title}} home</p>{{end}})",
      R"(<p>Thanks {{.Email}}</p>)",
  };
}

class SiteTest : public ::testing::Test {
 protected:
  explicit SiteTest(SiteTemplates templates = plain_site()) : templates_(std::move(templates)) {}

  void SetUp() override {
    dir_.write("templates/base.html", templates_.base);
    dir_.write("templates/index.html", templates_.index);
    dir_.write("templates/partials/waitlist_confirmation.html", templates_.confirmation);
    server_ = std::make_unique<ServerProcess>(dir_.path());
  }
  int port() const { return server_->port(); }

  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;

 private:
  SiteTemplates templates_;
};

}  // namespace testing_support
