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
