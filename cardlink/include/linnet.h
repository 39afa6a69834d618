/* SPDX-License-Identifier: MIT
 * Copyright (c) 2026 The Caddis and Linnet developers */
/* linnet: serial cards over raw Ethernet (EtherType 0xA55A).
 *
 * Loading the library opens every Ethernet adapter it may capture on and
 * starts listening for cards; there is no initialisation call. Adapters that
 * come up, appear or come back later are opened then, and ones that go are
 * closed. Cards announce
 * themselves; their ports are numbered globally from 0 in the order the cards
 * were first heard. Until a card has announced itself every port call answers
 * LINNET_NO_CARD and every count is 0.
 *
 * The port calls answer one of the LINNET_* results below; the functions
 * return int32_t, so the numbers themselves are the interface.
 */
#ifndef LINNET_H
#define LINNET_H

#include <stdint.h>

#if defined(LINNET_BUILDING)
#define LINNET_API __attribute__((visibility("default")))
#else
#define LINNET_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the calls that take a port. The functions return int32_t, so
 * the numbers themselves are the interface; LinnetResult names them. */
typedef enum LinnetResult {
    LINNET_OK = 0,           /* done; a command's frame was handed to the adapter */
    LINNET_NO_CARD = 1,      /* no online card holds the port */
    LINNET_BAD_ARGUMENT = 3, /* an argument is out of range; nothing sent or changed */
    /* The frame was not sent: the adapter refused it, or another holder kept
     * the adapter lock for the whole 1000 ms wait (a process stopped while
     * holding it, say). Threads and processes that merely send a lot take
     * turns and never cause it. */
    LINNET_NOT_SENT = 5
} LinnetResult;

/* The highest baud rate SetPort takes. */
enum { LINNET_MAX_BAUD = 128000 };

/* The send status (GetSendStatus). Its low byte says how the last Send
 * fared. The library itself sets LINNET_STATUS_SENT or
 * LINNET_STATUS_NOT_SENT; a card reports LINNET_STATUS_SENT or
 * LINNET_STATUS_PART_LOST and counts in bits 8-31 the bytes the port's line
 * could not take so far (wrapping), so a missed report loses no count. */
enum {
    LINNET_STATUS_SENT = 4,     /* the last Send's frame was handed to the adapter, or
                                   the card's transmit buffer took it whole */
    LINNET_STATUS_NOT_SENT = 5, /* the last Send answered LINNET_NOT_SENT */
    LINNET_STATUS_PART_LOST = 6 /* the card's transmit buffer was full: part of the
                                   last Send was lost */
};
/* Where the card's count of lost bytes starts in the send status. */
enum { LINNET_STATUS_LOST_SHIFT = 8 };

/* The low byte of a send status: one of the LINNET_STATUS_* values above. */
static inline uint32_t LinnetSendState(uint32_t status) {
    return status & 0xFFu;
}

/* The card's count of bytes lost on the port's line (24 bits, wrapping), in a
 * status whose low byte is LINNET_STATUS_SENT or LINNET_STATUS_PART_LOST. */
static inline uint32_t LinnetSendLost(uint32_t status) {
    return status >> LINNET_STATUS_LOST_SHIFT;
}

/* Runs on the adapter's receive thread. The bytes are valid only during the
 * call. The callback may call back into the library. */
typedef void (*PortCallback)(uint32_t userData, const uint8_t* data, int32_t count);

/* mode 0, 1 or 2 (meaning defined by the card). */
LINNET_API int32_t SetMode(int32_t port, int32_t mode);
/* baud 1..LINNET_MAX_BAUD, parity 0..2, dataBits 8, stopBits 1 or 2; only the low
 * 16 bits of parity, dataBits and stopBits count. */
LINNET_API int32_t SetPort(int32_t port, int32_t baud, int32_t parity, int32_t dataBits,
                           int32_t stopBits);
/* count 0..1024; 0 sends nothing and answers LINNET_OK. */
LINNET_API int32_t Send(int32_t port, const uint8_t* bytes, int32_t count);
/* The port's send status (0 none yet, LINNET_STATUS_SENT, LINNET_STATUS_NOT_SENT,
 * else the card's last report), or LINNET_NO_CARD when no online card holds it. */
LINNET_API int32_t GetSendStatus(int32_t port);
/* A null callback stops delivery of the port's data. */
LINNET_API int32_t SetCallback(int32_t port, PortCallback callback, uint32_t userData);
/* interval > 0. */
LINNET_API int32_t SetInterval(int32_t port, int32_t interval);
/* tag points to two consecutive words. Null outputs are skipped. */
LINNET_API int32_t GetCardInfo(int32_t port, uint32_t* info1, uint32_t* info2, uint32_t* info3,
                               uint32_t* tag);
/* Sends one raw record with the low 16 bits of code; count 1..2008
 * (LINNET_BAD_ARGUMENT otherwise). */
LINNET_API int32_t QOR_WR(int32_t port, int32_t code, const uint8_t* bytes, int32_t count);

LINNET_API int32_t GetPortNum(void);
/* The index counts the ports of the online cards densely; answers -1 when
 * there is no such port. */
LINNET_API int32_t GetPortFromIndex(int32_t index);
LINNET_API int32_t GetCardNum(void);
LINNET_API int32_t GetPortNum4Card(int32_t cardIndex);
LINNET_API int32_t GetPort4Card(int32_t cardIndex, int32_t portIndex);

/* Extension: not among the card's 13 calls. */
typedef struct LinnetAdapterStats {
    uint64_t framesReceived; /* card link frames the capture delivered */
    uint64_t kernelDropped;  /* frames the kernel dropped for want of room (pcap_stats) */
    uint64_t framesRefused;  /* frames the parser refused */
} LinnetAdapterStats;
/* The MAC address of the card that holds the port (online or not): LINNET_OK,
 * LINNET_NO_CARD when no registered card holds it, LINNET_BAD_ARGUMENT for a null mac. */
LINNET_API int32_t LinnetGetCardMac(int32_t port, uint8_t mac[6]);
/* Counters of the adapter the port's card is reached on; same results. */
LINNET_API int32_t LinnetGetAdapterStats(int32_t port, LinnetAdapterStats* stats);

/* Extension, version 1.2: the adapters the library knows. Adapters come and
 * go while the library is loaded; one that comes back under its name keeps
 * its index. The index of one that went for good may later stand for another
 * interface: compare the name. */
typedef struct LinnetAdapterInfo {
    char name[16];      /* the interface name, NUL-terminated; empty for a
                           capture device that is no interface */
    uint8_t mac[6];     /* the adapter's MAC address, all zero when unknown */
    uint8_t open;       /* 1 while the library captures on it, else 0 */
    uint8_t reserved;   /* 0 */
    uint32_t openCount; /* times it has been opened: grows at each return */
} LinnetAdapterInfo;
/* How many adapters the library knows (open or not); never shrinks. */
LINNET_API int32_t LinnetGetAdapterCount(void);
/* The adapter at index 0..count-1: LINNET_OK, or LINNET_BAD_ARGUMENT for an
 * index outside that range or a null info. */
LINNET_API int32_t LinnetGetAdapterInfo(int32_t index, LinnetAdapterInfo* info);

#ifdef __cplusplus
}
#endif

#endif /* LINNET_H */
