#pragma once

#include <cstdint>

// Frame type byte. 5 and 7 to 255 have no meaning.
enum MessageType : unsigned char {
    MsgDigest = 0,
    MsgResponse = 1,
    MsgAuthSuccess = 2,
    MsgAdminAuthSuccess = 3,
    MsgAuthRejected = 4,
    MsgMessage = 6,
};

// One received frame on its way to the login state machine. data holds size
// payload bytes and a NUL after them; the frame reader owns it.
struct message
{
    std::uint8_t type;
    std::uint32_t size;
    unsigned char *data;
};
