// A stand-in for the Cloudflare API v4 on loopback, written only from what
// the DNS tools rely on: zone pages with result_info.total_pages, record
// lists filtered by type and name, POST and PATCH of the five record
// members, the bearer check and the status-200/"success" envelope. Plain
// HTTP, or HTTPS with a certificate of the test authority.
//
// Faults that tests switch on: a delay before every API answer, a fixed
// status, a redirect, "success" false, a malformed body or result, a body
// padded to an exact size, a body cut short by the connection's end, zone
// pages without a page count, a change to the data right after the next
// record list (for the guarded write), and a gate that holds record lists
// until a given number have arrived (for racing writers).
// Counters of requests, accepted connections, TLS handshakes and requests
// whose client went away; tests wait on them with waitFor.
//
// GET /__standin/stats (no bearer) answers the counters as JSON for
// programs that run the stand-in as a separate process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zonewarden::test {

struct CfRecord {
  std::string id;
  std::string type;
  std::string name;
  std::string content;
  bool proxied = false;
  std::int64_t ttl = 1;
};

struct CfZone {
  std::string id;
  std::string name;
  std::vector<CfRecord> records;
};

struct CfFaults {
  std::chrono::milliseconds delay{0};  // before each API answer
  int status = 0;                      // answer every API request with this status
  std::string redirect;                // answer 302 with this Location
  bool unsuccessful = false;           // "success": false, the result still present
  bool malformedBody = false;          // a body that is not JSON
  bool malformedResult = false;        // "result" a string
  bool nullResult = false;             // "result": null
  bool cutBody = false;                // status 200, then the connection ends mid-body
  std::size_t bodyBytes = 0;           // pad each answer to exactly this size (valid JSON)
  bool noPageCount = false;            // zone pages without "total_pages"
};

struct CfStats {
  std::uint64_t requests = 0;     // API requests answered or abandoned (not /__standin)
  std::uint64_t connections = 0;  // TCP connections accepted
  std::uint64_t handshakes = 0;   // TLS handshakes completed
  std::uint64_t resumed = 0;      // of which resumed a session
  std::uint64_t abandoned = 0;    // requests whose client went away before the answer
  std::uint64_t inFlight = 0;     // requests read and not yet answered
};

struct CfSeen {
  std::string method;
  std::string target;  // as sent
  std::string body;
  bool authorized = false;  // the bearer matched
};

class CfStandin {
 public:
  struct Options {
    std::string token;  // the bearer token accepted
    std::string listen = "127.0.0.1:0";
    std::string certFile;  // both set: HTTPS
    std::string keyFile;
    std::string basePath = "/client/v4";
    int threads = 1;
  };

  explicit CfStandin(Options options);
  ~CfStandin();
  CfStandin(const CfStandin&) = delete;
  CfStandin& operator=(const CfStandin&) = delete;

  // "http://127.0.0.1:PORT/client/v4" (https with TLS).
  std::string baseURL() const;
  // "127.0.0.1:PORT"
  std::string address() const;

  void setToken(std::string token);
  void setFaults(CfFaults faults);

  // Zone identifiers are 32 hex digits, made in order; record identifiers too.
  std::string addZone(std::string name);
  std::string addRecord(const std::string& zoneID, CfRecord record);
  std::vector<CfRecord> records(const std::string& zoneID) const;
  // Runs fn on the data under the stand-in's lock.
  void edit(const std::function<void(std::vector<CfZone>&)>& fn);
  // Runs fn (on the data, under the lock) once, right after the next record
  // list has been answered (after `skip` further ones have passed): the next
  // request sees the change.
  void afterNextRecordList(std::function<void(std::vector<CfZone>&)> fn, int skip = 0);

  // The next n record lists are answered only once all n have arrived, so
  // that n calls all look before any of them writes. Each waiting list
  // holds one of the stand-in's threads: start it with at least n.
  void gateRecordLists(int n);

  CfStats stats() const;
  std::vector<CfSeen> seen() const;
  // Waits until pred holds on the counters, or the time passes.
  bool waitFor(const std::function<bool(const CfStats&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zonewarden::test
