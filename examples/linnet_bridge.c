/* SPDX-License-Identifier: MIT */
/* linnet_bridge: lists the cards and ports that the library hears, then
 * bridges one port to standard input and output: bytes read from standard
 * input go out of the port, bytes the port receives are written to standard
 * output. Ends at the end of standard input (after a short drain) or after
 * the given number of seconds.
 *
 *   linnet_bridge [port-index [seconds [baud]]]
 *
 * port-index counts the ports of all online cards from 0 (default 0); seconds
 * 0 (the default) means no limit. With a baud rate the port is set to it
 * (8 data bits, no parity, 1 stop bit) and standard input is sent at that
 * line's pace: a card's UART holds only a small buffer, and bytes sent faster
 * than its line carries them are lost there. Without one, input goes out as
 * fast as it comes, for a line that is faster than the input. Needs the
 * right to capture on the network adapters (root or CAP_NET_RAW).
 * Build: cc linnet_bridge.c $(pkg-config --cflags --libs linnet) */
#include <linnet.h>

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static void Pause(long ms) {
    struct timespec nap;
    nap.tv_sec = ms / 1000;
    nap.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&nap, NULL);
}

static long NowMs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* Runs on the library's receive thread; the bytes are valid only during the
 * call. write() to a pipe or terminal is safe from any thread. */
static void ToStdout(uint32_t port, const uint8_t* data, int32_t count) {
    (void)port;
    while (count > 0) {
        ssize_t n = write(STDOUT_FILENO, data, (size_t)count);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        data += n;
        count -= (int32_t)n;
    }
}

static void ListCards(void) {
    int32_t cards = GetCardNum();
    int32_t card;
    fprintf(stderr, "%d card(s), %d port(s)\n", cards, GetPortNum());
    for (card = 0; card < cards; ++card) {
        int32_t n = GetPortNum4Card(card);
        int32_t k;
        fprintf(stderr, "card %d: %d port(s):", card, n);
        for (k = 0; k < n; ++k) {
            fprintf(stderr, " %d", GetPort4Card(card, k));
        }
        fprintf(stderr, "\n");
    }
}

int main(int argc, char** argv) {
    int32_t index = argc > 1 ? (int32_t)strtol(argv[1], NULL, 10) : 0;
    long seconds = argc > 2 ? strtol(argv[2], NULL, 10) : 0;
    long baud = argc > 3 ? strtol(argv[3], NULL, 10) : 0;
    double lineFreeMs = 0; /* when the card's line has sent what we gave it */
    long deadline;
    int32_t port;
    int waited;

    /* Cards announce themselves a few times a second; give them a moment. */
    for (waited = 0; GetPortNum() <= index && waited < 50; ++waited) {
        Pause(100);
    }
    ListCards();
    port = GetPortFromIndex(index);
    if (port < 0) {
        fprintf(stderr, "no port with index %d\n", index);
        return 1;
    }
    if (SetCallback(port, ToStdout, (uint32_t)port) != 0) {
        fprintf(stderr, "port %d went offline\n", port);
        return 1;
    }
    if (baud > 0 && SetPort(port, (int32_t)baud, 0, 8, 1) != 0) {
        fprintf(stderr, "port %d: baud rate %ld refused\n", port, baud);
        return 1;
    }
    fprintf(stderr, "bridging port %d to standard input and output\n", port);

    deadline = seconds > 0 ? NowMs() + seconds * 1000 : 0;
    for (;;) {
        struct pollfd in = {STDIN_FILENO, POLLIN, 0};
        uint8_t buffer[1024]; /* the most one Send takes */
        ssize_t n;
        int32_t result;
        if (deadline && NowMs() >= deadline) {
            break;
        }
        if (poll(&in, 1, 100) <= 0) {
            continue;
        }
        n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            Pause(500); /* let replies to the last bytes arrive */
            break;
        }
        if (baud > 0) {
            /* Ten bit times a character (start, 8 data, stop). Wait until the
             * line has sent what came before, so the card's buffer never
             * holds more than one block. */
            double now = (double)NowMs();
            if (lineFreeMs > now) {
                Pause((long)(lineFreeMs - now) + 1);
                now = (double)NowMs();
            }
            lineFreeMs = (lineFreeMs > now ? lineFreeMs : now) + (double)n * 10000.0 / (double)baud;
        }
        result = Send(port, buffer, (int32_t)n);
        if (result != 0) {
            fprintf(stderr, "send on port %d failed: %d\n", port, result);
        }
    }
    SetCallback(port, NULL, 0);
    return 0;
}
