/* SPDX-License-Identifier: MIT */
/* The network library's 13 functions, as libQORnet.so exports them and as
 * every program and test double that loads or stands in for it declares
 * them: this header is the one declaration. Every function returns 0 on
 * success and a non-zero code on failure (see docs/qornet-protocol.md for the
 * codes). Setters end with a reserved int that callers pass as 0. */
#ifndef QORNET_H
#define QORNET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque connection handle; null (0) means not connected. */
typedef struct QOR_Connection* QOR_HANDLE;

/* Seven little-endian 16-bit words, 14 bytes, records back to back. */
typedef struct QOR_ParamRecord {
    uint16_t address;
    uint16_t index;
    uint16_t wordCount;
    uint16_t data[4];
} QOR_ParamRecord;

#define QOR_MAX_ADAPTERS 16
#define QOR_ADAPTER_NAME_SIZE 256
/* Card IDs run from 0 to QOR_MAX_CARD_ID (QOR_Open, QOR_PARAM_CARD_ID). */
#define QOR_MAX_CARD_ID 63

/* The card's parameter addresses (the address of the QOR_*Param* calls and of
 * a QOR_ParamRecord); index is the UART for the per-UART ones. */
enum {
    QOR_PARAM_RX_WAITING = 327,    /* 16 bit, per UART: bytes waiting to be fetched */
    QOR_PARAM_BAUD_RATE = 329,     /* 32 bit, per UART */
    QOR_PARAM_STOP_BITS = 331,     /* 16 bit, per UART */
    QOR_PARAM_PARITY = 332,        /* 16 bit, per UART: 0 none, 1 odd, 2 even */
    QOR_PARAM_APPLY_UART = 333,    /* 16 bit, per UART: 1 puts BAUD_RATE..DATA_BITS in force */
    QOR_PARAM_DATA_BITS = 334,     /* 16 bit, per UART */
    QOR_PARAM_LINE_MODE = 335,     /* 16 bit, per UART: 0 RS-232, 1 RS-485 */
    QOR_PARAM_SERIAL_NUMBER = 340, /* 32 bit, index 0 (high half) and 1 (low half) */
    QOR_PARAM_DATE = 481,          /* 32 bit: YYYYMMDD, its decimal digits read as hexadecimal */
    QOR_PARAM_CARD_ID = 501,       /* 16 bit: in force after the card's next power cycle */
    QOR_PARAM_VERSION = 511,       /* 16 bit */
    QOR_PARAM_CARD_TYPE = 635      /* 16 bit */
};

int QOR_FindNetCard(char* names, int* count);
int QOR_Open(QOR_HANDLE* handle, int adapter, int cardId);
int QOR_Close(QOR_HANDLE handle);
int QOR_SetMulParam(QOR_HANDLE handle, QOR_ParamRecord* records, int count, int reserved);
int QOR_GetMulParam(QOR_HANDLE handle, QOR_ParamRecord* records, int count);
int QOR_SetParam16(QOR_HANDLE handle, int address, int value, int index, int reserved);
int QOR_SetParam32(QOR_HANDLE handle, int address, uint32_t value, int index, int reserved);
int QOR_SetParamBit(QOR_HANDLE handle, int address, int bit, int value, int index, int reserved);
int QOR_GetParam16(QOR_HANDLE handle, int address, uint16_t* value, int index);
int QOR_GetParam32(QOR_HANDLE handle, int address, uint32_t* value, int index);
int QOR_GetParamBit(QOR_HANDLE handle, int address, int bit, int* value, int index);
int QOR_SendUartData(QOR_HANDLE handle, int uart, const unsigned char* data, int count);
int QOR_GetUartData(QOR_HANDLE handle, int uart, unsigned char* buffer, int requested,
                    int* delivered);

/* Results other than 0. */
#define QOR_ERR_HANDLE 1   /* not an open connection */
#define QOR_ERR_ARGUMENT 2 /* an argument out of range */
#define QOR_ERR_NO_REPLY 3 /* the card did not answer within the retries */
#define QOR_ERR_REFUSED 4  /* the card answered with an error status */
#define QOR_ERR_SEND 5     /* the adapter refused the frame */
#define QOR_ERR_ADAPTER 6  /* no such adapter, or it cannot be opened */
#define QOR_ERR_NO_CARD 7  /* no card answers to that ID on the adapter */
#define QOR_ERR_REPLY 8    /* the card's reply does not fit the request */

#ifdef __cplusplus
}
#endif

#endif
