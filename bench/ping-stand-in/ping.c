/* A stand-in for ping(8) in scale runs of many nodes on one machine, where
 * the start-up cost of iputils' ping would be measured instead of the nodes.
 * It takes the arguments the node gives ping (-c 1 -- HOST), sends one ICMP
 * echo request to HOST (an IPv4 address: the nodes of a scale run ping the
 * addresses that DNS-SD gives them) and exits with status 0 when the reply
 * comes within 10 s (as ping -c 1 waits), 1 otherwise, 2 on a usage or system
 * error. Linked statically, with no name lookup, so that its start-up costs
 * next to nothing. Built with the benchmarks, put first on the nodes' PATH by
 * bench/scale.py --ping-stand-in; never installed, never used by the tests. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kWaitMs = 10000 };

static uint16_t checksum(const void* data, size_t size) {
  const uint8_t* bytes = data;
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) sum += (uint32_t)(bytes[i] << 8 | bytes[i + 1]);
  if (size % 2) sum += (uint32_t)(bytes[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons((uint16_t)~sum);
}

static long nowMs(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* host = argv[argc - 1];
  struct sockaddr_in target = {.sin_family = AF_INET};
  if (inet_pton(AF_INET, host, &target.sin_addr) != 1) return 2;

  /* A datagram ICMP socket where the system allows one (the kernel then keeps
   * the identifier and checksum), a raw one otherwise (root). */
  int raw = 0;
  int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  if (fd < 0) {
    fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    raw = 1;
  }
  if (fd < 0) return 2;

  const uint16_t id = (uint16_t)getpid();
  struct icmphdr request = {.type = ICMP_ECHO};
  request.un.echo.id = htons(id);
  request.un.echo.sequence = htons(1);
  request.checksum = checksum(&request, sizeof request);
  if (sendto(fd, &request, sizeof request, 0, (struct sockaddr*)&target, sizeof target) < 0) {
    return 1;
  }

  const long deadline = nowMs() + kWaitMs;
  for (long left; (left = deadline - nowMs()) > 0;) {
    struct pollfd wait = {.fd = fd, .events = POLLIN};
    if (poll(&wait, 1, (int)left) <= 0) break;
    uint8_t answer[1500];
    struct sockaddr_in from;
    socklen_t from_size = sizeof from;
    ssize_t n = recvfrom(fd, answer, sizeof answer, 0, (struct sockaddr*)&from, &from_size);
    if (n < 0 || from.sin_addr.s_addr != target.sin_addr.s_addr) continue;
    size_t at = raw ? (size_t)((struct iphdr*)answer)->ihl * 4 : 0;
    if ((size_t)n < at + sizeof(struct icmphdr)) continue;
    struct icmphdr reply;
    memcpy(&reply, answer + at, sizeof reply);
    if (reply.type != ICMP_ECHOREPLY) continue;
    if (raw && ntohs(reply.un.echo.id) != id) continue;
    return 0;
  }
  return 1;
}
