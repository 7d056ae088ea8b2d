/* A CONNECT proxy that is a simulated link: the benchmark's delay line.
 *
 *     delay_line --upstream-port N [--delay-ms D] [--rate R]
 *
 * Every CONNECT, whatever host it names, is tunnelled to 127.0.0.1:N. Every byte reaches the other
 * side D milliseconds after it was read (both ways, so a round trip costs 2 D), and the answer to
 * CONNECT waits 2 D as the TCP handshake with a distant server would. With --rate, each direction
 * of each connection is a link of R bytes a second as well: bytes cross it one after the other, so
 * a byte also waits for those read before it to cross, from the first byte of a connection on.
 * What is in flight per direction is bounded (16 MiB), as a TCP window bounds it. Prints
 * "PORT <n>" once it listens on 127.0.0.1; runs until killed. tunnel.py does the same in Python;
 * this one costs the machine far less CPU, so the link, not its emulation, limits the client
 * being measured.
 *
 * Each connection gets a thread per direction; with D > 0 or R each direction is a reader that
 * stamps what it receives with its due time and queues it, and a writer that sends it when due.
 *
 *     cc -O2 -Wall -Wextra -pthread -o delay_line delay_line.c
 */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* PACE: under --rate a read is sent on in pieces of at most this size, each when it has crossed, so
 * that the far side sees a steady flow rather than a burst per read. */
enum { BLOCK = 256 << 10, MIN_READ = 64 << 10, IN_FLIGHT = 16 << 20, HEAD_MAX = 64 << 10, PACE = 32 << 10 };

static int upstream_port;
static long long delay_ns; /* one way */
static double rate;        /* bytes a second per direction of a connection; 0: no limit */

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000 + t.tv_nsec;
}

static struct timespec at_ns(long long ns) {
    return (struct timespec){.tv_sec = ns / 1000000000, .tv_nsec = ns % 1000000000};
}

static struct timespec due_after(long long ns) { return at_ns(now_ns() + ns); }

static void sleep_until(const struct timespec *t) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, t, NULL) == EINTR) {
    }
}

static bool send_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= (size_t)k;
    }
    return true;
}

static ssize_t recv_some(int fd, char *p, size_t n) {
    ssize_t k;
    while ((k = recv(fd, p, n, 0)) < 0 && errno == EINTR) {
    }
    return k;
}

/* Reads land in blocks that are kept for reuse, never handed back to the system: fresh memory for
 * every read costs a page fault per page, more than the copying itself. Successive reads fill a
 * block; it is spare again once the reader has moved on and the writer has sent all of it. */
struct block {
    struct block *next; /* in the spare list */
    size_t fill;        /* bytes received into data (the reader's) */
    size_t unsent;      /* of those, bytes still queued or being sent */
    bool filling;       /* the reader still receives into it */
    char data[BLOCK];
};

static struct block *spare;
static pthread_mutex_t spare_lock = PTHREAD_MUTEX_INITIALIZER;

static struct block *take_block(void) {
    pthread_mutex_lock(&spare_lock);
    struct block *b = spare;
    if (b)
        spare = b->next;
    pthread_mutex_unlock(&spare_lock);
    if (b || (b = malloc(sizeof *b))) {
        b->fill = b->unsent = 0;
        b->filling = true;
    }
    return b;
}

static void retire(struct block *b) {
    if (b->filling || b->unsent > 0)
        return;
    pthread_mutex_lock(&spare_lock);
    b->next = spare;
    spare = b;
    pthread_mutex_unlock(&spare_lock);
}

/* One read, to be sent whole when due. */
struct chunk {
    struct chunk *next;
    struct timespec due;
    struct block *block;
    char *data;
    size_t len;
};

/* One direction of a tunnel: src is read, dst written. The lock guards the queue, in_flight, the
 * flags and the blocks' unsent and filling. */
struct direction {
    int src, dst;
    pthread_mutex_t lock;
    pthread_cond_t changed;
    struct chunk *head, *tail;
    size_t in_flight;
    long long link_free_ns; /* under --rate: when the bytes read so far will all have crossed */
    bool eof;    /* the reader is done: the writer drains the queue and stops */
    bool broken; /* dst failed: the reader stops */
};

static void sent(struct direction *d, struct chunk *c) {
    d->in_flight -= c->len;
    c->block->unsent -= c->len;
    retire(c->block);
    free(c);
}

static void *write_when_due(void *arg) {
    struct direction *d = arg;
    pthread_mutex_lock(&d->lock);
    for (;;) {
        while (!d->head && !d->eof)
            pthread_cond_wait(&d->changed, &d->lock);
        struct chunk *c = d->head;
        if (!c)
            break;
        d->head = c->next;
        pthread_mutex_unlock(&d->lock);
        sleep_until(&c->due);
        bool ok = send_all(d->dst, c->data, c->len);
        pthread_mutex_lock(&d->lock);
        sent(d, c);
        pthread_cond_broadcast(&d->changed);
        if (!ok) {
            d->broken = true;
            shutdown(d->src, SHUT_RD); /* wakes a reader blocked in recv */
            break;
        }
    }
    pthread_mutex_unlock(&d->lock);
    shutdown(d->dst, SHUT_WR);
    return NULL;
}

static void move_delayed(int src, int dst) {
    struct direction d = {.src = src, .dst = dst};
    pthread_mutex_init(&d.lock, NULL);
    pthread_cond_init(&d.changed, NULL);
    pthread_t writer;
    if (pthread_create(&writer, NULL, write_when_due, &d) != 0) {
        shutdown(dst, SHUT_WR);
        return;
    }
    struct block *b = NULL;
    for (;;) {
        pthread_mutex_lock(&d.lock);
        while (d.in_flight >= IN_FLIGHT && !d.broken)
            pthread_cond_wait(&d.changed, &d.lock);
        bool broken = d.broken;
        if (b && b->unsent == 0)
            b->fill = 0; /* all sent: start over in the same block */
        if (b && BLOCK - b->fill < MIN_READ) {
            b->filling = false;
            retire(b);
            b = NULL;
        }
        pthread_mutex_unlock(&d.lock);
        if (broken || (!b && !(b = take_block())))
            break;
        struct chunk *c = malloc(sizeof *c);
        ssize_t n = c ? recv_some(src, b->data + b->fill, BLOCK - b->fill) : -1;
        if (n <= 0) {
            free(c);
            break;
        }
        /* Without a rate the read goes on whole; with one, in pieces, each due once it has crossed. */
        long long now = now_ns();
        struct chunk *first = c, *last = c;
        for (size_t at = 0;;) {
            size_t len = (size_t)n - at;
            if (rate > 0 && len > PACE)
                len = PACE;
            long long due = now + delay_ns;
            if (rate > 0) {
                long long start = d.link_free_ns > now ? d.link_free_ns : now;
                d.link_free_ns = start + (long long)((double)len * 1e9 / rate);
                due = d.link_free_ns + delay_ns;
            }
            *last = (struct chunk){.due = at_ns(due), .block = b, .data = b->data + b->fill + at, .len = len};
            at += len;
            if (at == (size_t)n)
                break;
            struct chunk *next = malloc(sizeof *next);
            if (!next) { /* the rest goes with this piece */
                last->len += (size_t)n - at;
                break;
            }
            last->next = next;
            last = next;
        }
        b->fill += (size_t)n;
        pthread_mutex_lock(&d.lock);
        b->unsent += (size_t)n;
        d.in_flight += (size_t)n;
        *(d.head ? &d.tail->next : &d.head) = first;
        d.tail = last;
        pthread_cond_broadcast(&d.changed);
        pthread_mutex_unlock(&d.lock);
    }
    pthread_mutex_lock(&d.lock);
    d.eof = true;
    pthread_cond_broadcast(&d.changed);
    pthread_mutex_unlock(&d.lock);
    pthread_join(writer, NULL);
    while (d.head) { /* left behind when dst failed */
        struct chunk *c = d.head;
        d.head = c->next;
        sent(&d, c);
    }
    if (b) {
        b->filling = false;
        retire(b);
    }
    pthread_cond_destroy(&d.changed);
    pthread_mutex_destroy(&d.lock);
}

/* Moves src to dst until src ends or either fails; passes the end on as dst's write shutdown. */
static void move(int src, int dst) {
    if (delay_ns > 0 || rate > 0) {
        move_delayed(src, dst);
        return;
    }
    struct block *b = take_block();
    if (b) {
        ssize_t n;
        while ((n = recv_some(src, b->data, BLOCK)) > 0 && send_all(dst, b->data, (size_t)n)) {
        }
        b->filling = false;
        retire(b);
    }
    shutdown(dst, SHUT_WR);
}

struct pair {
    int src, dst;
};

static void *move_thread(void *arg) {
    struct pair *p = arg;
    move(p->src, p->dst);
    return NULL;
}

static const char *const METHOD_NOT_ALLOWED =
    "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
static const char *const BAD_GATEWAY = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
static const char *const ESTABLISHED = "HTTP/1.1 200 Connection established\r\n\r\n";

static bool is_connect(const char *head, size_t len) {
    char line[1024];
    const char *end = memchr(head, '\r', len);
    size_t n = (size_t)(end - head);
    if (n >= sizeof line)
        return false;
    memcpy(line, head, n);
    line[n] = '\0';
    char *save, *word = strtok_r(line, " \t", &save);
    int words = 0;
    bool connect = word && strcmp(word, "CONNECT") == 0;
    for (; word; word = strtok_r(NULL, " \t", &save))
        words++;
    return connect && words == 3;
}

static int connect_upstream(void) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)upstream_port)};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, (struct sockaddr *)&a, sizeof a) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

static void tunnel(int conn) {
    char head[HEAD_MAX + 4096];
    size_t len = 0, end = 0;
    while (end == 0) {
        ssize_t n = len < HEAD_MAX ? recv_some(conn, head + len, 4096) : 0;
        if (n <= 0)
            return;
        len += (size_t)n;
        for (size_t i = 0; i + 4 <= len && end == 0; i++)
            if (memcmp(head + i, "\r\n\r\n", 4) == 0)
                end = i + 4;
    }
    if (!is_connect(head, end)) {
        send_all(conn, METHOD_NOT_ALLOWED, strlen(METHOD_NOT_ALLOWED));
        return;
    }
    int up = connect_upstream();
    if (up < 0) {
        send_all(conn, BAD_GATEWAY, strlen(BAD_GATEWAY));
        return;
    }
    int one = 1;
    setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (delay_ns > 0) { /* the TCP handshake across the link */
        struct timespec t = due_after(2 * delay_ns);
        sleep_until(&t);
    }
    pthread_t back;
    struct pair p = {.src = up, .dst = conn};
    if (send_all(conn, ESTABLISHED, strlen(ESTABLISHED)) && send_all(up, head + end, len - end) &&
        pthread_create(&back, NULL, move_thread, &p) == 0) {
        move(conn, up);
        pthread_join(back, NULL);
    }
    close(up);
}

static void *serve(void *arg) {
    int conn = (int)(intptr_t)arg;
    tunnel(conn);
    close(conn);
    return NULL;
}

static void usage(void) {
    fputs("usage: delay_line --upstream-port N [--delay-ms D] [--rate BYTES_PER_SECOND]\n", stderr);
    exit(2);
}

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        char *end;
        if (strcmp(argv[i], "--upstream-port") == 0 && i + 1 < argc) {
            long port = strtol(argv[++i], &end, 10);
            if (*end || port < 1 || port > 65535)
                usage();
            upstream_port = (int)port;
        } else if (strcmp(argv[i], "--delay-ms") == 0 && i + 1 < argc) {
            double ms = strtod(argv[++i], &end);
            if (*end || !(ms >= 0 && ms < 1e9))
                usage();
            delay_ns = (long long)(ms * 1e6 + 0.5);
        } else if (strcmp(argv[i], "--rate") == 0 && i + 1 < argc) {
            rate = strtod(argv[++i], &end);
            if (*end || !(rate >= 0 && rate < 1e12))
                usage();
        } else {
            usage();
        }
    }
    if (upstream_port == 0)
        usage();
    signal(SIGPIPE, SIG_IGN);

    int server = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {.sin_family = AF_INET};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (server < 0 || bind(server, (struct sockaddr *)&a, sizeof a) != 0 || listen(server, 64) != 0 ||
        getsockname(server, (struct sockaddr *)&a, &alen) != 0) {
        perror("delay_line: listen");
        return 1;
    }
    printf("PORT %d\n", ntohs(a.sin_port));
    fflush(stdout);

    pthread_attr_t detached;
    pthread_attr_init(&detached);
    pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
    for (;;) {
        int conn = accept(server, NULL, NULL);
        if (conn < 0) {
            struct timespec pause = {0, 10000000}; /* e.g. out of descriptors: let some close */
            nanosleep(&pause, NULL);
            continue;
        }
        pthread_t t;
        if (pthread_create(&t, &detached, serve, (void *)(intptr_t)conn) != 0)
            close(conn);
    }
}
