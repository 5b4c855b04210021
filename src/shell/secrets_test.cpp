/*
 * Tests the vault against two in-memory stores, 's' before 'f', with different keys. They cover
 * the choice of store, the refusal of altered texts and the JSON form of page operations. The
 * first store can be made to fail, at the start or midway, to show what then happens to new and
 * old texts.
 */
#include "shell/secrets.h"

#include <gtest/gtest.h>

namespace gw::shell {
namespace {

// A key kept in memory, or a store that cannot be reached.
class MemoryKeys final : public platform::SecretKeyStore {
 public:
  MemoryKeys(char tag, std::uint8_t fill, bool answers = true) : answers_(answers), tag_(tag) { key_.fill(fill); }
  char tag() const override { return tag_; }
  Result<platform::SecretKey> key(bool) override {
    if (!answers_) return err("no secret service on the bus");
    return key_;
  }
  bool answers_;

 private:
  char tag_;
  platform::SecretKey key_{};
};

// The pointers refer to stores owned by `vault`, so a test can change a store after handing it
// over; they are valid as long as the vault lives.
struct Vault {
  MemoryKeys* first;
  MemoryKeys* second;
  SecretVault vault;
};

std::unique_ptr<Vault> vault_of(bool first_answers) {
  auto first = std::make_unique<MemoryKeys>('s', 1, first_answers);
  auto second = std::make_unique<MemoryKeys>('f', 2);
  // Taken before the moves below, which leave the unique_ptrs empty.
  auto* a = first.get();
  auto* b = second.get();
  std::vector<std::unique_ptr<platform::SecretKeyStore>> stores;
  stores.push_back(std::move(first));
  stores.push_back(std::move(second));
  return std::unique_ptr<Vault>(new Vault{a, b, SecretVault(std::move(stores))});
}

TEST(SecretVault, SealsWithTheFirstPlaceThatAnswersAndOpensWithThePlaceNamed) {
  auto v = vault_of(true);
  auto sealed = v->vault.protect("bearer-token-1234");
  ASSERT_TRUE(sealed.ok()) << sealed.error_text();
  EXPECT_TRUE(sealed->starts_with("gwsecret1:s:"));
  EXPECT_EQ(sealed->find("bearer"), std::string::npos);
  EXPECT_NE(*v->vault.protect("bearer-token-1234"), *sealed);  // a fresh nonce every time
  EXPECT_EQ(*v->vault.unprotect(*sealed), "bearer-token-1234");

  // The secret service stops answering: new texts go to the file, old ones cannot be opened now.
  v->first->answers_ = false;
  // The empty text is the smallest case: nonce and tag alone, 28 bytes.
  auto filed = v->vault.protect("");
  ASSERT_TRUE(filed.ok());
  EXPECT_TRUE(filed->starts_with("gwsecret1:f:"));
  EXPECT_EQ(*v->vault.unprotect(*filed), "");
  EXPECT_EQ(v->vault.unprotect(*sealed).error_text(), "no secret service on the bus");
}

TEST(SecretVault, RefusesDamagedOrMovedTexts) {
  auto v = vault_of(true);
  const std::string sealed = *v->vault.protect("token");
  std::string flipped = sealed;
  // "token" seals to 33 bytes, or 44 characters without padding, so the third from the end lies in
  // the tag.
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
  std::string moved = sealed;
  moved[10] = 'f';  // the same bytes claimed for the other place
  // In turn: a wrong tag, another place, no prefix, nothing after the place, characters outside
  // base64, and a cut text whose 36 characters decode to 27 bytes, one below the minimum.
  for (const std::string& text : {flipped, moved, std::string("token"), std::string("gwsecret1:s:"),
                                  std::string("gwsecret1:s:!!!!"), sealed.substr(0, sealed.size() - 8)})
    EXPECT_EQ(v->vault.unprotect(text).error_text(), "the protected text is damaged") << text;
  EXPECT_EQ(v->vault.unprotect("gwsecret1:x:" + sealed.substr(12)).error_text(),
            "the text was protected in a place this program does not know");
}

TEST(SecretVault, PageOperationsAnswerJsonText) {
  // With the first store failing, the round trip runs on the key of 'f'.
  auto v = vault_of(false);
  const Answer sealed = v->vault.run(kProtectOp, {{"text", "t\"1"}});
  ASSERT_TRUE(sealed.ok) << sealed.text;
  // The answer is a quoted JSON string and must be parsed before it can be sent back as an
  // argument.
  const auto text = nlohmann::json::parse(sealed.text).get<std::string>();
  EXPECT_EQ(v->vault.run(kUnprotectOp, {{"text", text}}), (Answer{true, R"("t\"1")"}));
  EXPECT_EQ(v->vault.run(kProtectOp, {{"text", 5}}), (Answer{false, "secret:protect needs a text"}));
  EXPECT_EQ(v->vault.run(kUnprotectOp, nlohmann::json::array()), (Answer{false, "secret:unprotect needs a text"}));
}

}  // namespace
}  // namespace gw::shell
