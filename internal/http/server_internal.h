// The state the server's two halves share: the gate (gate.cpp), which
// accepts connections, looks at every request head before the library
// reads it and keeps the places and the time limits, and the glue to the
// library (server.cpp), which runs the exchanges. Module-internal.
#pragma once

#include <microhttpd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/fd.h"
#include "internal/http/server.h"

namespace cw::http {

using Clock = std::chrono::steady_clock;

// Places the library keeps beyond MaxConnections for connections that were
// closed and have not yet been let go of.
inline constexpr unsigned kClosingPlaces = 32;

// What a connection waits for, as the time limits see it.
enum class Wait {
  Head,  // the next request head, between requests: may give its place up
  Body,  // the rest of a request's body
  None,  // a head in hand, or its request is being served: no limit
};

// One TCP connection of the library, known from its start to its close
// notification. Guarded by Server::Impl::mu but for what the connection's
// own thread alone uses.
struct ConnState {
  int fd = -1;
  bool inRequest = false;  // from the first access call to completion
  Wait wait = Wait::None;
  Clock::time_point since = Clock::now();  // when the wait began
  Outcome cut = Outcome::Sent;             // why the server closed it, once it did
  std::atomic<int64_t> bodyBytes{0};       // Body: taken so far (the connection's thread)
  std::optional<HeadCheck> next;           // the checked head the library reads next
  bool holdsLong = false;                  // its request holds a place of those that may last
  // The connection's own thread alone:
  int64_t handed = 0;     // bytes of the requests given to the library: heads and declared bodies
  bool lowWater = false;  // SO_RCVLOWAT raised
};

// The checked first head of a connection given to the library that has
// not started there yet.
struct Handed {
  HeadCheck head;
  Clock::time_point at;
  bool holdsLong = false;
};

struct Arrival;
struct Lingering;

struct Server::Impl {
  std::shared_ptr<Handler> handler;
  Options opt;

  std::mutex mu;  // guards everything below; the CLOSED notification takes it
  std::condition_variable cv;
  std::set<ConnState*> conns;
  std::map<int, Handed> handing;  // by descriptor
  int inFlight = 0;
  unsigned longHeld = 0;  // places held by requests that may last
  enum class Phase { Idle, Serving, Stopped } phase = Phase::Idle;
  bool stopping = false;
  MHD_Daemon* daemon = nullptr;
  UniqueFd listenFd;  // closed once the daemon has stopped
  std::atomic<bool> stoppingFlag{false};
  std::mutex addMu;  // held while a connection is added, so that none is once stopping
  UniqueFd stopFd;   // an eventfd made readable for good when stopping
  UniqueFd wakeFd;   // wakes Serve's thread: a body to watch, a place freed, a stop
  Signal done;
  Clock::time_point acceptAfter;  // Serve's thread: no accepting before it
  bool placeWanted = false;       // an arrival waits for a place

  void wake();
  // Closes a connection the server gives up on; the library then ends it
  // (it closes the descriptor only after the CLOSED notification, which
  // takes mu). Under mu.
  void cutLocked(ConnState* c, Outcome why);
  // Starts a connection's wait. Under mu.
  void waitLocked(ConnState* c, Wait w);
  void setWait(ConnState* c, Wait w);
  // Takes a place of those for requests that may last, unless all are
  // taken (or it holds one already); `held` then stays true until
  // releaseLongLocked. Under mu.
  bool holdLongLocked(bool& held);
  void releaseLongLocked(bool& held);
  // Whether the library has a place for one more connection, after closing
  // the one that has waited longest for its next head when all are taken
  // (not one whose head has just come whole). Under mu.
  bool placeLocked(std::string& buf);
  // Cuts bodies that fell behind the least rate once their grace has
  // passed; whether any is watched. Under mu.
  bool watchBodiesLocked();
  // When a head that began at `began` (none yet: a wait that began at
  // `since`, which may last `idle`) is out of time; none without a limit.
  std::optional<Clock::time_point> headDeadline(Clock::time_point since, std::optional<Clock::time_point> began,
                                                unsigned idleS) const;
  // An answer on the wire to a head the library has not read: the bytes
  // that have come are taken first, the answer sent and the sending side
  // shut. The request log hears of it.
  void answerOnSocket(int fd, const Response& resp, const Request& head, Clock::time_point began,
                      std::chrono::milliseconds sendWithin);
  // An answer on the wire to an arrival; it is read on a little.
  void answerArrival(Arrival& a, const Response& resp, const Request& head, std::vector<Lingering>& lingering);
  // An answer as bytes for a socket the library does not write to: the
  // answer headers, a Date, Connection: close and the length.
  std::string onTheWire(const Response& resp, bool head) const;
  // On a connection's own thread between two requests: waits, reading
  // nothing, until the next head is whole and checks it, so that the
  // library reads only a head found good. Ends the connection when the
  // head is refused, or comes with a body while every place for requests
  // that may last is taken (with our answer), when it is out of time, or
  // when the connection gives its place up or the server stops.
  void awaitHead(ConnState* c);
  // Looks at an arrival's bytes; false when it is done with (answered or
  // gone) and may be closed.
  bool look(Arrival& a, short revents, std::string& buf, std::vector<Lingering>& lingering);
  // Gives an arrival with a whole head to the library when a place is
  // free, or answers it when it comes with a body while every place for
  // requests that may last is taken.
  enum class Handing { Handed, Answered, NoPlace };
  Handing hand(Arrival& a, std::string& buf, std::vector<Lingering>& lingering);
  // Whether a newcomer may be accepted: fewer than MaxConnections wait
  // outside the places, or one of them may give its turn up (with
  // makeRoom, it is closed); else when one may, in `until`.
  bool roomForArrival(std::vector<std::unique_ptr<Arrival>>& arrivals, bool makeRoom,
                      std::optional<Clock::time_point>* until) const;
  // Serve's thread until the server has stopped: accepts, keeps arrivals
  // until their first head is whole (or out of time, or refused), hands
  // them to the library, and keeps bodies to the least rate.
  void gate();
  void accept(std::vector<std::unique_ptr<Arrival>>& arrivals, std::string& buf,
              std::vector<Lingering>& lingering);
  void log(std::string_view msg);
};

// The answer to a head refused before the library saw it.
void refusalAnswer(int status, Response& resp);
// The answer to a request that may last while every place for such
// requests is taken: 503, to be tried again a second later.
void busyAnswer(Response& resp);
// Whether a whole head comes with a body.
bool hasBody(const HeadCheck& head);

}  // namespace cw::http
