/*
 * Turns numeric result codes into constant texts through three tables, each indexed directly by
 * the code. The public functions differ only in the table and the fallback they pass to one shared
 * lookup, which checks the bounds and the gaps. Because position is meaning, a new entry must
 * stand exactly at its code's index, with nullptr filling each undefined code before it.
 */
#include "steam/steam_result_texts.h"

namespace korvalin {

namespace {

// Indexed by code; null where no code is defined. Codes with no description written for them
// give their name alone.
const char* const result_texts[] = {
    nullptr,
    "k_EResultOK: success",
    "k_EResultFail: generic failure ",
    "k_EResultNoConnection: no/failed network connection",
    nullptr,
    "k_EResultInvalidPassword",
    "k_EResultLoggedInElsewhere",
    "k_EResultInvalidProtocolVer",
    "k_EResultInvalidParam",
    "k_EResultFileNotFound",
    "k_EResultBusy",
    "k_EResultInvalidState",
    "k_EResultInvalidName",
    "k_EResultInvalidEmail",
    "k_EResultDuplicateName",
    "k_EResultAccessDenied",
    "k_EResultTimeout: operation timed out",
    "k_EResultBanned",
    "k_EResultAccountNotFound",
    "k_EResultInvalidSteamID",
    "k_EResultServiceUnavailable: The requested service is currently unavailable",
    "k_EResultNotLoggedOn: The user is not logged on",
    "k_EResultPending",
    "k_EResultEncryptionFailure",
    "k_EResultInsufficientPrivilege",
    "k_EResultLimitExceeded: Too much of a good thing",
    "k_EResultRevoked",
    "k_EResultExpired",
    "k_EResultAlreadyRedeemed",
    "k_EResultDuplicateRequest",
    "k_EResultAlreadyOwned",
    "k_EResultIPNotFound",
    "k_EResultPersistFailed",
    "k_EResultLockingFailed",
    "k_EResultLogonSessionReplaced",
    "k_EResultConnectFailed",
    "k_EResultHandshakeFailed",
    "k_EResultIOFailure",
    "k_EResultRemoteDisconnect",
    "k_EResultShoppingCartNotFound",
    "k_EResultBlocked",
    "k_EResultIgnored",
    "k_EResultNoMatch",
    "k_EResultAccountDisabled",
    "k_EResultServiceReadOnly",
    "k_EResultAccountNotFeatured",
    "k_EResultAdministratorOK",
    "k_EResultContentVersion",
    "k_EResultTryAnotherCM",
    "k_EResultPasswordRequiredToKickSession",
    "k_EResultAlreadyLoggedInElsewhere",
    "k_EResultSuspended",
    "k_EResultCancelled",
    "k_EResultDataCorruption",
    "k_EResultDiskFull",
    "k_EResultRemoteCallFailed: an remote call or IPC call failed",
    "k_EResultPasswordUnset",
    "k_EResultExternalAccountUnlinked",
    "k_EResultPSNTicketInvalid",
    "k_EResultExternalAccountAlreadyLinked",
    "k_EResultRemoteFileConflict",
    "k_EResultIllegalPassword",
    "k_EResultSameAsPreviousValue",
    "k_EResultAccountLogonDenied",
    "k_EResultCannotUseOldPassword: The requested new password is not legal",
    "k_EResultInvalidLoginAuthCode",
    "k_EResultAccountLogonDeniedNoMail",
    "k_EResultHardwareNotCapableOfIPT",
    "k_EResultIPTInitError",
    "k_EResultParentalControlRestricted",
    "k_EResultFacebookQueryError",
    "k_EResultExpiredLoginAuthCode",
    "k_EResultIPLoginRestrictionFailed",
    "k_EResultAccountLockedDown",
    "k_EResultAccountLogonDeniedVerifiedEmailRequired",
    "k_EResultNoMatchingURL",
    "k_EResultBadResponse: parse failure, missing field, etc.",
    "k_EResultRequirePasswordReEntry: The user cannot complete the action until they re-enter their password",
};

// Codes run from 1 to 11, and the null at 0 keeps each text at its own index. Several entries are
// two adjacent literals that the compiler joins into one; a comma between the halves would make
// two entries and shift every later code by one.
const char* const chat_room_enter_texts[] = {
    nullptr,
    "k_EChatRoomEnterResponseSuccess: Success",
    "k_EChatRoomEnterResponseDoesntExist: Chat doesn't exist (probably closed)",
    "k_EChatRoomEnterResponseNotAllowed: General Denied - You don't have the permissions needed "
    "to join the chat",
    "k_EChatRoomEnterResponseFull: Chat room has reached its maximum size",
    "k_EChatRoomEnterResponseError: Unexpected Error",
    "k_EChatRoomEnterResponseBanned: You are banned from this chat room and may not join",
    "k_EChatRoomEnterResponseLimited: Joining this chat is not allowed because you are a limited "
    "user (no value on account)",
    "k_EChatRoomEnterResponseClanDisabled: Attempt to join a clan chat when the clan is locked or "
    "disabled",
    "k_EChatRoomEnterResponseCommunityBan: Attempt to join a chat when the user has a community "
    "lock on their account",
    "k_EChatRoomEnterResponseMemberBlockedYou: Join failed - some member in the chat has blocked "
    "you from joining",
    "k_EChatRoomEnterResponseYouBlockedMember: Join failed - you have blocked some member already "
    "in the chat",
};

// This table starts at 0 with a real text, so code 0 means no error here and needs no null entry.
// The timeout entry is one text in four joined literals with line breaks inside, so a log message
// that includes it spans several lines.
const char* const p2p_session_error_texts[] = {
    "k_EP2PSessionErrorNone",
    "k_EP2PSessionErrorNotRunningApp: target is not running the same game",
    "k_EP2PSessionErrorNoRightsToApp: local user doesn't own the app that is running",
    "k_EP2PSessionErrorDestinationNotLoggedIn: target user isn't connected to Steam",
    "k_EP2PSessionErrorTimeout: target isn't responding, perhaps not calling "
    "AcceptP2PSessionWithUser()\n"
    "corporate firewalls can also block this (NAT traversal is not firewall traversal)\n"
    "make sure that UDP ports 3478, 4379, and 4380 are open in an outbound direction",
};

// Taking the array by reference lets the compiler deduce count, so the bound follows the table
// when entries are added. A plain pointer would not compile here.
template <u32 count>
const char* lookup(const char* const (&texts)[count], u64 code, const char* fallback) {
    // The bound is tested first, since reading texts[code] beyond the table would be undefined. In
    // result_texts, code 4 is inside the table but null and code 78 is one past its end; both give
    // the fallback.
    if (code >= count || !texts[code])
        return fallback;
    return texts[code];
}

} // namespace

// Code 16 gives "k_EResultTimeout: operation timed out". The fallback does not contain the number,
// so a caller that wants an unknown code in its log must print the code as well.
const char* steam_result_text(u32 code) {
    return lookup(result_texts, code, "UNKNOWN EResult");
}

// Code 4 gives the text for a full room; 0 and anything from 12 up give the fallback.
const char* chat_room_enter_response_text(u32 code) {
    return lookup(chat_room_enter_texts, code, "UNKNOWN EChatRoomEnterResponse");
}

// Known codes are 0 to 4. The cast through u32 turns -1 into 4294967295, which the same single
// upper bound rejects, so the lookup needs no test for negatives.
const char* p2p_session_error_text(i32 code) {
    // A negative code wraps far past the table.
    return lookup(p2p_session_error_texts, u64(u32(code)), "UNKNOWN EP2PSessionError");
}

} // namespace korvalin
