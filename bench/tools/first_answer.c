// Milliseconds from a start time until a local HTTP server first answers a GET.
// Usage: first_answer START_NS PORT PATH TIMEOUT_MS [STATUS]
//   START_NS   the start as nanoseconds of the real-time clock (`date +%s%N`)
//   STATUS     the status the answer must have; any status when absent
// Tries to connect to 127.0.0.1:PORT every millisecond; a connection is accepted into the
// listen queue as soon as the server listens, so the time printed is when the first answer
// arrived, not when a coarse poll happened to look. Prints -1 on timeout.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

// The status of one GET, 0 when the connection was refused or broke.
static int try_get(int port, const char* path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct timeval limit = {2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (connect(fd, (struct sockaddr*)&address, sizeof address) == 0) {
    char request[512];
    int n = snprintf(request, sizeof request,
                     "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAccept: */*\r\nConnection: close\r\n\r\n", path, port);
    char answer[64] = {0};
    size_t got = 0;
    if (send(fd, request, (size_t)n, MSG_NOSIGNAL) == n) {
      while (got < sizeof answer - 1) {
        ssize_t r = recv(fd, answer + got, sizeof answer - 1 - got, 0);
        if (r <= 0) break;
        got += (size_t)r;
        if (memchr(answer, '\n', got) != NULL) break;
      }
    }
    if (got > 12 && strncmp(answer, "HTTP/1.", 7) == 0) status = atoi(answer + 9);
  }
  close(fd);
  return status;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s START_NS PORT PATH TIMEOUT_MS [STATUS]\n", argv[0]);
    return 2;
  }
  long long start = atoll(argv[1]);
  int port = atoi(argv[2]);
  const char* path = argv[3];
  long long timeout_ns = atoll(argv[4]) * 1000000LL;
  int wanted = argc > 5 ? atoi(argv[5]) : 0;
  for (;;) {
    int status = try_get(port, path);
    long long answered = now_ns();
    if (status != 0 && (wanted == 0 || status == wanted)) {
      printf("%.1f\n", (double)(answered - start) / 1e6);
      return 0;
    }
    if (answered - start > timeout_ns) {
      printf("-1\n");
      return 1;
    }
    usleep(1000);
  }
}
