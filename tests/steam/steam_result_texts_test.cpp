/*
 * Checks three lookups that turn a numeric Steam code into a text: general results, chat room
 * entry responses and peer-to-peer session errors. The first test compares chosen codes with their
 * exact texts, among them the codes just outside each range, which give a fallback naming the
 * enumeration. The second walks the range of general codes and asks only for the common prefix.
 */
#include "steam/steam_result_texts.h"

#include <gtest/gtest.h>
#include <string>

namespace korvalin {
namespace {

TEST(SteamResultTexts, CodesGiveTheirTextsAndEveryOtherCodeItsTablesFallback) {
    struct Case {
        // The lookups all run while the array is built, before the first comparison, so each
        // returned pointer must stay valid across later calls.
        const char* got;
        const char* expected;
    } cases[] = {
        {steam_result_text(0), "UNKNOWN EResult"},
        {steam_result_text(4), "UNKNOWN EResult"},
        {steam_result_text(78), "UNKNOWN EResult"},
        {steam_result_text(0xFFFFFFFF), "UNKNOWN EResult"},
        {steam_result_text(1), "k_EResultOK: success"},
        {steam_result_text(2), "k_EResultFail: generic failure "},
        {steam_result_text(5), "k_EResultInvalidPassword"},
        {steam_result_text(64),
         "k_EResultCannotUseOldPassword: The requested new password is not legal"},
        {steam_result_text(68), "k_EResultIPTInitError"},
        {steam_result_text(77), "k_EResultRequirePasswordReEntry: The user cannot complete the "
                                "action until they re-enter their password"},
        {chat_room_enter_response_text(0), "UNKNOWN EChatRoomEnterResponse"},
        {chat_room_enter_response_text(12), "UNKNOWN EChatRoomEnterResponse"},
        {chat_room_enter_response_text(1), "k_EChatRoomEnterResponseSuccess: Success"},
        {chat_room_enter_response_text(11), "k_EChatRoomEnterResponseYouBlockedMember: Join "
                                            "failed - you have blocked some member already in "
                                            "the chat"},
        {p2p_session_error_text(-1), "UNKNOWN EP2PSessionError"},
        {p2p_session_error_text(5), "UNKNOWN EP2PSessionError"},
        {p2p_session_error_text(0), "k_EP2PSessionErrorNone"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.got, c.expected);
    // The timeout's text runs over three lines.
    std::string timeout = p2p_session_error_text(4);
    EXPECT_EQ(std::count(timeout.begin(), timeout.end(), '\n'), 2);
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // test.
    EXPECT_EQ(timeout.rfind("k_EP2PSessionErrorTimeout: target isn't responding", 0), 0u);
}

TEST(SteamResultTexts, EveryGeneralCodeFromOneToSeventySevenButFourHasItsOwnName) {
    for (u32 code = 1; code <= 77; ++code) {
        std::string text = steam_result_text(code);
        // 4 is a gap inside the range and must give the fallback.
        if (code == 4)
            EXPECT_EQ(text, "UNKNOWN EResult");
        else
            EXPECT_EQ(text.rfind("k_EResult", 0), 0u) << code;
    }
}

} // namespace
} // namespace korvalin
