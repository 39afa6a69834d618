/* SPDX-License-Identifier: MIT */
/* linnet_echo: lists the ports of the cards that the library hears, then
 * echoes every byte that arrives on one of them back out of the same port.
 *
 *   linnet_echo [port-index [seconds]]
 *
 * port-index counts the ports of all online cards from 0 (default 0);
 * seconds is how long to echo (default 10). Needs the right to capture on the
 * network adapters (root or CAP_NET_RAW). */
#include <linnet.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static void Pause(long ms) {
    struct timespec nap;
    nap.tv_sec = ms / 1000;
    nap.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&nap, NULL);
}

/* Runs on the library's receive thread; the bytes are valid only during the
 * call, so they are sent back from here. */
static void Echo(uint32_t port, const uint8_t* data, int32_t count) {
    int32_t result = Send((int32_t)port, data, count);
    if (result != 0) {
        fprintf(stderr, "echo on port %u failed: %d\n", port, result);
    }
}

int main(int argc, char** argv) {
    int32_t index = argc > 1 ? (int32_t)strtol(argv[1], NULL, 10) : 0;
    long seconds = argc > 2 ? strtol(argv[2], NULL, 10) : 10;
    int waited;
    int32_t cards;
    int32_t card;
    int32_t port;

    /* Cards announce themselves a few times a second; give them a moment. */
    for (waited = 0; GetPortNum() <= index && waited < 50; ++waited) {
        Pause(100);
    }
    cards = GetCardNum();
    printf("%d card(s), %d port(s)\n", cards, GetPortNum());
    for (card = 0; card < cards; ++card) {
        int32_t n = GetPortNum4Card(card);
        int32_t k;
        uint32_t info[3] = {0, 0, 0};
        uint32_t tag[2] = {0, 0};
        GetCardInfo(GetPort4Card(card, 0), &info[0], &info[1], &info[2], tag);
        printf("card %d: %d port(s), info %08x %08x %08x, tag %08x %08x, ports", card, n, info[0],
               info[1], info[2], tag[0], tag[1]);
        for (k = 0; k < n; ++k) {
            printf(" %d", GetPort4Card(card, k));
        }
        printf("\n");
    }
    port = GetPortFromIndex(index);
    if (port < 0) {
        fprintf(stderr, "no port with index %d\n", index);
        return 1;
    }
    if (SetCallback(port, Echo, (uint32_t)port) != 0) {
        fprintf(stderr, "port %d went offline\n", port);
        return 1;
    }
    printf("echoing port %d for %ld s\n", port, seconds);
    fflush(stdout);
    Pause(seconds * 1000);
    SetCallback(port, NULL, 0);
    return 0;
}
