/* SPDX-License-Identifier: MIT */
/* A program linked against liblinnet that lives the way real programs do,
 * for the tests of the library's life in a process. One mode per run:
 *
 *   exit-calls SEED  two threads call the library while main returns
 *   fork             the child of fork receives on its own, exits, and the
 *                    parent still receives afterwards
 *   stuck [CARDS]    exit() while a port callback never returns, on the
 *                    first port of each of CARDS cards (default 1); prints
 *                    the CLOCK_MONOTONIC time of the exit() call in ns,
 *                    then "alive NS" lines from the stuck callbacks until
 *                    the process ends
 *   late             as stuck, but the callback returns 400 ms after exit()
 *                    began: after the unload gave up on it, before the
 *                    process is gone
 *
 * It prints "ready" when the test may write to the card's first UART, and
 * exits 0 when everything it checks held. */
#define _POSIX_C_SOURCE 200809L

#include "linnet.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static void Nap(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

static int WaitForCard(void) {
    for (int i = 0; i < 500; ++i) {
        if (GetCardNum() > 0) {
            return GetPortFromIndex(0);
        }
        Nap(10);
    }
    return -1;
}

static atomic_int g_received;
static void Count(uint32_t user, const uint8_t* data, int32_t count) {
    (void)user;
    (void)data;
    atomic_fetch_add(&g_received, count);
}

static int WaitForBytes(int want, int ms) {
    for (int t = 0; t < ms && atomic_load(&g_received) < want; t += 5) {
        Nap(5);
    }
    return atomic_load(&g_received) >= want;
}

static void* Caller(void* arg) {
    const uint8_t byte = (uint8_t)(uintptr_t)arg;
    for (;;) {
        const int32_t port = GetPortFromIndex(0);
        Send(port, &byte, 1);
        GetCardNum();
        GetPortNum();
        GetSendStatus(port);
        SetCallback(port, &Count, byte);
        GetPort4Card(0, 0);
    }
    return NULL;
}

static int ExitWhileCalling(unsigned seed) {
    if (WaitForCard() < 0) {
        return 2;
    }
    pthread_t t;
    for (uintptr_t i = 1; i <= 2; ++i) {
        if (pthread_create(&t, NULL, &Caller, (void*)i) != 0) {
            return 3;
        }
    }
    /* Return at a different moment of the callers' loop each run. */
    struct timespec nap = {0, (long)(seed % 3000u) * 1000L};
    nanosleep(&nap, NULL);
    return 0;
}

static int ForkAndReceive(void) {
    const int32_t port = WaitForCard();
    if (port < 0 || SetCallback(port, &Count, 0) != 0) {
        return 2;
    }
    int toParent[2];
    if (pipe(toParent) != 0) {
        return 3;
    }
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        /* The child's own receive thread must deliver; its callback was
         * inherited with the registry. */
        const int ok = GetCardNum() > 0 && SetCallback(port, &Count, 1) == 0;
        if (write(toParent[1], ok ? "y" : "n", 1) != 1) {
            _exit(4);
        }
        exit(ok && WaitForBytes(3, 5000) ? 0 : 5);
    }
    char c = 0;
    if (read(toParent[0], &c, 1) != 1 || c != 'y') {
        return 6;
    }
    printf("ready\n");
    fflush(stdout);
    int status = 0;
    if (waitpid(child, &status, 0) != child) {
        return 7;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "child ended with status 0x%x\n", status);
        return 8;
    }
    /* The child's exit must have left the parent's threads running. */
    if (!WaitForBytes(3, 5000)) {
        return 9;
    }
    atomic_store(&g_received, 0);
    printf("again\n");
    fflush(stdout);
    return WaitForBytes(3, 5000) ? 0 : 10;
}

static long long NowNs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static atomic_int g_stuck;
static atomic_int g_exiting;
/* Never returns. Once exit() has begun it prints the time every
 * millisecond until the process ends, so the last such line tells when the
 * unload let the exit go on, apart from how long the kernel and the test
 * take to see the process gone on a loaded machine. */
static void Block(uint32_t user, const uint8_t* data, int32_t count) {
    (void)user;
    (void)data;
    (void)count;
    atomic_fetch_add(&g_stuck, 1);
    int writing = 1;
    for (;;) {
        Nap(1);
        if (writing && atomic_load(&g_exiting) != 0) {
            /* write(2), not stdio: exit() flushes and locks the streams. */
            char line[40];
            const int n = snprintf(line, sizeof line, "alive %lld\n", NowNs());
            writing = n > 0 && write(STDOUT_FILENO, line, (size_t)n) == n;
        }
    }
}

/* Returns only once the unload has given up on it. */
static void Late(uint32_t user, const uint8_t* data, int32_t count) {
    (void)user;
    (void)data;
    (void)count;
    atomic_fetch_add(&g_stuck, 1);
    while (atomic_load(&g_exiting) == 0) {
        Nap(1);
    }
    Nap(400); /* twice the unload's bound */
}

static int ExitWithStuckCallbacks(int cards, void (*callback)(uint32_t, const uint8_t*, int32_t)) {
    for (int i = 0; i < 500 && GetCardNum() < cards; ++i) {
        Nap(10);
    }
    if (GetCardNum() < cards) {
        return 2;
    }
    for (int c = 0; c < cards; ++c) {
        if (SetCallback(GetPort4Card(c, 0), callback, 0) != 0) {
            return 2;
        }
    }
    printf("ready\n");
    fflush(stdout);
    for (int i = 0; i < 1000 && atomic_load(&g_stuck) < cards; ++i) {
        Nap(5);
    }
    if (atomic_load(&g_stuck) < cards) {
        return 3;
    }
    printf("exit %lld\n", NowNs());
    fflush(stdout);
    atomic_store(&g_exiting, 1);
    exit(0);
}

int main(int argc, char** argv) {
    if (argc >= 3 && strcmp(argv[1], "exit-calls") == 0) {
        return ExitWhileCalling((unsigned)strtoul(argv[2], NULL, 10));
    }
    if (argc >= 2 && strcmp(argv[1], "fork") == 0) {
        return ForkAndReceive();
    }
    if (argc >= 2 && strcmp(argv[1], "stuck") == 0) {
        return ExitWithStuckCallbacks(argc >= 3 ? atoi(argv[2]) : 1, &Block);
    }
    if (argc >= 2 && strcmp(argv[1], "late") == 0) {
        return ExitWithStuckCallbacks(1, &Late);
    }
    fprintf(stderr, "usage: %s exit-calls SEED | fork | stuck [CARDS] | late\n", argv[0]);
    return 64;
}
