/*
 * Checks that SecretText::takeArg copies an argument and overwrites the source with 'x'
 * characters, and that move construction, move assignment and takeOver each leave their source
 * empty, so the text is held in one place.
 */
#include "secret_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(SecretText, ArgumentCopiedThenOverwritten) {
  char arg[] = "00112233445566778899aabbccddeeff";
  SecretText secret = SecretText::takeArg(arg);
  EXPECT_EQ(secret, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(std::string(arg), std::string(32, 'x'));
}

// A moved-from secret holds nothing; the text lives in one place only.
TEST(SecretText, MoveLeavesTheSourceEmpty) {
  // A short string and a 64-character one are both tried, so every move is checked at two lengths.
  for (std::string text : {std::string("short"), std::string(64, 'a')}) {
    SecretText a{std::string_view(text)};
    SecretText b(std::move(a));
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b, text);
    SecretText c;
    c = std::move(b);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(c, text);
    std::string source = text;
    SecretText d = SecretText::takeOver(std::move(source));
    EXPECT_TRUE(source.empty());
    EXPECT_EQ(d, text);
  }
}

}  // namespace
