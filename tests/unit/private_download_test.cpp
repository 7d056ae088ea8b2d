#include "private_download.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvath {
namespace {

// What the AWS CLI writes when `aws s3api head-object` fails, as versions 1 and 2 word it: only
// an object the bucket does not have may be left out of a pin; anything else must stop the run.
TEST(ReportsNoSuchObject, TellsAMissingObjectFromOtherFailures) {
  struct Case {
    const char* label;
    std::string output;
    bool missing;
  };
  const Case cases[] = {
      {"404", "\nAn error occurred (404) when calling the HeadObject operation: Not Found\n", true},
      {"403 without list permission", "\nAn error occurred (403) when calling the HeadObject operation: Forbidden\n",
       true},
      {"server error", "\nAn error occurred (500) when calling the HeadObject operation (reached max retries: 2): "
                       "Internal Server Error\n", false},
      {"bad request", "\nAn error occurred (400) when calling the HeadObject operation: Bad Request\n", false},
      {"404 of another operation", "An error occurred (404) when calling the ListObjectsV2 operation: Not Found\n",
       false},
      {"no credentials",
       "\nUnable to locate credentials. You can configure credentials by running \"aws configure\".\n", false},
      {"unreachable", "\nCould not connect to the endpoint URL: \"https://b.s3.us-west-2.amazonaws.com/k\"\n", false},
      {"a status that only contains 404", "An error occurred (4040) when calling the HeadObject operation\n", false},
      {"nothing said", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reportsNoSuchObject(c.output), c.missing) << c.label;
  }
}

}  // namespace
}  // namespace corvath
