/* SPDX-License-Identifier: MIT
 * Copyright (c) 2026 The Caddis and Linnet developers */
/* linnet: serial cards over raw Ethernet (EtherType 0xA55A).
 *
 * Loading the library opens every Ethernet adapter it may capture on and
 * starts listening for cards; there is no initialisation call. Cards announce
 * themselves; their ports are numbered globally from 0 in the order the cards
 * were first heard. Until a card has announced itself every port call answers
 * 1 and every count is 0.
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

/* Results of the calls that take a port. */
enum {
    LINNET_OK = 0,           /* done; a command's frame was handed to the adapter */
    LINNET_NO_CARD = 1,      /* no online card holds the port */
    LINNET_BAD_ARGUMENT = 3, /* an argument is out of range; nothing sent or changed */
    /* The frame was not sent: the adapter refused it, or another holder kept
     * the adapter lock for the whole 1000 ms wait (a process stopped while
     * holding it, say). Threads and processes that merely send a lot take
     * turns and never cause it. */
    LINNET_NOT_SENT = 5
};

/* Send status values the library itself sets (GetSendStatus). */
enum {
    LINNET_STATUS_SENT = 4,    /* the last Send's frame was handed to the adapter */
    LINNET_STATUS_NOT_SENT = 5 /* the last Send answered LINNET_NOT_SENT */
};

/* Runs on the adapter's receive thread. The bytes are valid only during the
 * call. The callback may call back into the library. */
typedef void (*PortCallback)(uint32_t userData, const uint8_t* data, int32_t count);

/* mode 0, 1 or 2 (meaning defined by the card). */
LINNET_API int32_t SetMode(int32_t port, int32_t mode);
/* baud 1..128000, parity 0..2, dataBits 8, stopBits 1 or 2; only the low
 * 16 bits of parity, dataBits and stopBits count. */
LINNET_API int32_t SetPort(int32_t port, int32_t baud, int32_t parity, int32_t dataBits,
                           int32_t stopBits);
/* count 0..1024; 0 sends nothing and answers 0. */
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

#ifdef __cplusplus
}
#endif

#endif /* LINNET_H */
