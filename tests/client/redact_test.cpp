#include "internal/client/redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace client {
namespace {

TEST(Redact, SecretValuesAreReplacedAndTheRestKept) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {R"({"code":0,"data":{"access_token":"A1","refresh_token":"R1","user_id":"u"}})",
       R"({"code":0,"data":{"access_token":"[redacted]","refresh_token":"[redacted]","user_id":"u"}})"},
      {R"({"lan_token" : "L1", "password":	"P\"w\\"})", R"({"lan_token" : "[redacted]", "password":	"[redacted]"})"},
      {R"({"Access_Token":"A1"})", R"({"Access_Token":"[redacted]"})"},
      // Cut short: the value is redacted to the end.
      {R"({"code":"x","data":{"access_token":"eyJhbGciOi)", R"({"code":"x","data":{"access_token":"[redacted])"},
      {R"({"refresh_token":)", R"({"refresh_token":)"},
      // The server's complaint stays readable.
      {R"({"code":4002,"message":"invalid access token"})", R"({"code":4002,"message":"invalid access token"})"},
      {"upstream said: invalid access token for {\"password\":\"hunter2\"}",
       "upstream said: invalid access token for {\"password\":\"[redacted]\"}"},
      // Not a secret member: names that merely contain a secret name, values that are not text.
      {R"({"my_password":"x","password_hint":"y","password":null,"lan_token":42})",
       R"({"my_password":"x","password_hint":"y","password":null,"lan_token":42})"},
      {R"({"note":"password","password":"z"})", R"({"note":"password","password":"[redacted]"})"},
      // JSON quoted inside a string of the answer: escaped quotes around names and values.
      {R"({"message":"upstream said {\"access_token\":\"X1\",\"user\":\"u\"}"})",
       R"({"message":"upstream said {\"access_token\":\"[redacted]\",\"user\":\"u\"}"})"},
      {R"({"message":"{\"password\" : \"a\\\\b\"}"})", R"({"message":"{\"password\" : \"[redacted]\"}"})"},
      {"", ""},
      {"\"", "\""},
      {"\"password\"", "\"password\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(redactSecrets(c.in), c.out);
  }
}

}  // namespace
}  // namespace client
