// ombrane/README.md against the program: its examples run as written.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "doc_examples.h"

namespace {

TEST(OmbraneReadme, ExamplesRunAsDocumented)
{
    std::ifstream in(std::string(MESHTOOLS_SOURCE_DIR) + "/ombrane/README.md", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string report;
    // Each string RunDocExamples returns is one problem; joined with newlines they all appear in
    // the single failing EXPECT_EQ, and an empty report means every example ran as documented.
    for (const std::string& p : testsupport::RunDocExamples(text.str(), {{"Ombrane", OMBRANE_EXE}})) report += p + "\n";
    EXPECT_EQ(report, "");
}

}  // namespace
