// datalink_module.cpp - the Python module `datalink`: listeners and links,
// blocks as views of the library's block buffer or of the ring buffer, the
// ring buffer and the event builder. The records are in records.cpp, the
// exceptions in
// link_errors.cpp.
//
// Blocking calls run without the GIL. Waits are cut into slices of at most a
// quarter second, between which pending signals are checked, so Ctrl-C ends a
// waiting receive; a signal that arrives in a system call makes the library
// return at once (EINTR) and is raised the same way.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DataLink.h"
#include "EventBuilder.h"
#include "family_scope.h"
#include "link_errors.h"
#include "patterns.h"
#include "quiet_output.h"
#include "records.h"
#include "stats_fields.h"

namespace py = pybind11;
using namespace datalink_python;

namespace {

using Clock = std::chrono::steady_clock;
constexpr long kSliceMicroseconds = 250000;  // longest wait between two signal checks
constexpr int kDefaultRetries = 10;          // the library's own default

// ---- Buffers -----------------------------------------------------------------

// A buffer-protocol object held for the length of a call: its memory cannot
// move or go away while the library reads or writes it without the GIL.
class HeldBuffer {
 public:
  HeldBuffer(const py::handle& object, bool writable) {
    int flags = PyBUF_C_CONTIGUOUS | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(object.ptr(), &view_, flags) != 0) throw py::error_already_set();
  }
  ~HeldBuffer() { PyBuffer_Release(&view_); }
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;
  char* data() const { return static_cast<char*>(view_.buf); }
  size_t size() const { return static_cast<size_t>(view_.len); }

 private:
  Py_buffer view_;
};

// One unit's pieces, header first, as the library's scatter list wants them.
struct HeldUnit {
  std::vector<std::unique_ptr<HeldBuffer>> pieces;
  void add(const py::handle& object) { pieces.push_back(std::make_unique<HeldBuffer>(object, false)); }
  // SendEvent may advance the elements after a partial write, so the list is
  // built afresh for every call; the bytes themselves are never written.
  size_t bytes() const {
    size_t total = 0;
    for (const auto& piece : pieces) total += piece->size();
    return total;
  }
  std::vector<iovec> scatter() const {
    std::vector<iovec> vec(pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) vec[i] = iovec{pieces[i]->data(), pieces[i]->size()};
    return vec;
  }
};

// ---- Blocks in borrowed memory -------------------------------------------------

// Where the blocks handed out lie while they own no bytes: a link's block
// buffer or a ring's storage, both reused for later blocks. A Block belongs to
// one generation of its source; once its source moves on, it refuses access.
struct BlockSource {
  virtual ~BlockSource() = default;
  uint64_t generation = 0;
  // The body view handed out, released before the memory is reused, and what
  // it and every view made from it export. Weak: that memory holds its source
  // alive, so strong references would keep both alive for good.
  py::weakref body_view;
  py::weakref body_memory;

  // Called before the memory is reused. An array made from the body still
  // reads it: rather than let it change under its owner, the call is refused
  // as resizing an exported bytearray is.
  void forget_block(const char* what) {
    if (py::object view = alive(body_view)) {
      PyObject* released_view = PyObject_CallMethod(view.ptr(), "release", nullptr);
      if (released_view == nullptr)
        PyErr_Clear();  // exported: the check below refuses
      else
        Py_DECREF(released_view);
    }
    // Views made from the body (NumPy's among them) hold the memory object
    // itself; it outlives a released body view only through them.
    if (alive(body_memory))
      throw py::buffer_error(std::string(what) +
                             ": an array or view of the block's body is still alive; drop it, or keep a copy "
                             "(numpy.array(...), block.copy()) before moving on");
    body_view = body_memory = py::weakref();
    ++generation;
  }
  static py::object alive(const py::weakref& ref) {
    if (!ref) return py::object();
    py::object target = ref();
    return target.is_none() ? py::object() : target;
  }
  // Gives the block handed out back; a ring also frees its bytes.
  virtual void give_back(const char* what) { forget_block(what); }
};

// ---- Link ----------------------------------------------------------------------

// One DataLink object, shared by a Listener and the Links it accepts.
struct Endpoint : BlockSource {
  DataLink link;
  bool listener;
  bool unix_domain;
  bool quiet;
  bool released = false;
  int retries = kDefaultRetries;
  int socket_buffer = 0;
  std::mutex busy;
  // The connection a Link stands for: accept and close move it on, so a
  // closed Link never acts on a later connection of its listener.
  uint64_t connection = 1;
  // What the acknowledgements looked like so far, to tell a mix-up of modes
  // from an ordinary failure.
  bool answered = false;       // an acknowledged unit had its answer
  bool after_refusal = false;  // the last receive refused a unit for lack of room

  Endpoint(bool is_listener, bool bigend, bool unix, bool q)
      : link(static_cast<int>(bigend ? BIGEND_MODE : NATIVE_MODE)),
        listener(is_listener),
        unix_domain(unix),
        quiet(q) {}

  ~Endpoint() override {
    // Python may drop a link without closing it: end the connection and, on
    // the listening end, release the socket and its UNIX-domain path.
    QuietScope silence(true);
    if (listener && !released) {
      FamilyScope family(unix_domain);
      link.SocketRelease();
    } else if (link.IsLinkActive()) {
      link.Disconnect();
    }
  }
};

// The memory of a block's body, exported through the buffer protocol. It
// holds the memory's owner (the endpoint whose DataLink holds the block, the
// ring that holds it, or a copy's own bytes), so that owner outlives every
// view of the body.
struct BodyMemory {
  std::shared_ptr<const void> owner;
  const char* data;
  size_t size;
};

// Refuses a second thread on the same DataLink: the library is not made for it.
class Busy {
 public:
  explicit Busy(Endpoint& ep) : lock_(ep.busy, std::try_to_lock) {
    if (!lock_.owns_lock()) throw std::runtime_error("the link is in use by another thread");
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

struct Block {
  const char* kind = "";                // "event", "event2024" or "slow", as the datalink program names them
  std::shared_ptr<BlockSource> source;  // null once the block owns its bytes
  uint64_t generation = 0;
  const char* data = nullptr;  // the whole block, header first
  size_t header_size = 0;
  uint64_t length = 0;
  std::shared_ptr<std::vector<char>> owned;
  bool body_in_ring = false;  // received straight into a ring: only the header is here
  py::object header_cache;
  py::object body_cache;

  bool valid() const { return owned || (source && source->generation == generation); }
  void check() const {
    if (!valid())
      throw py::value_error(
          "this block was released (by release() or a later receive or peek); keep block.copy() to hold a block "
          "longer");
  }
  // The body's bytes are here, not only in a ring.
  void check_body() const {
    check();
    if (body_in_ring)
      throw py::value_error("this block's body went straight into the ring; RingBuffer.peek() hands it out there");
  }
  size_t bytes_here() const { return body_in_ring ? header_size : length; }
  void release() {
    if (source && valid()) source->give_back("release");
  }
  std::optional<uint64_t> number;  // events only, read when the block arrived
  std::optional<int> type;
  const py::dtype* dtype = nullptr;
  std::optional<int> link;  // from an event builder: the input of a fragment or a slow-data block
};

// The header fields of an event block; its length may be signed.
template <typename Header>
int64_t read_event_header(Block& block, const char* kind, const py::dtype& dtype) {
  Header header;
  std::memcpy(&header, block.data, sizeof header);
  block.kind = kind;
  block.dtype = &dtype;
  block.number = header.event_number;
  block.type = header.event_type;
  return static_cast<int64_t>(header.event_length);
}

// The block whose host-order header starts at data, of which available bytes
// may be read; nullopt while they hold less than the whole header. Its length
// comes from its own header, not from the process-wide data format.
std::optional<Block> block_at(const char* data, size_t available) {
  uint32_t pattern;
  if (available < sizeof pattern) return std::nullopt;
  std::memcpy(&pattern, data, sizeof pattern);
  const datalink::patterns::Pattern* row = datalink::patterns::forward(pattern);
  if (row == nullptr) throw py::value_error("the bytes open no event or slow-data block");
  if (available < row->header_bytes) return std::nullopt;
  Block block;
  block.data = data;
  block.header_size = row->header_bytes;
  int64_t length = 0;
  switch (row->kind) {
    case datalink::patterns::HeaderKind::Event:
      length = read_event_header<vrq5_eventheader>(block, "event", dtypes().event);
      break;
    case datalink::patterns::HeaderKind::Event2024:
      length = read_event_header<vrq5_eventheader_2024>(block, "event2024", dtypes().event2024);
      break;
    case datalink::patterns::HeaderKind::Slow: {
      vrq5_daq_slow_data_header header;
      std::memcpy(&header, data, sizeof header);
      block.kind = "slow";
      block.dtype = &dtypes().slow;
      length = header.data_length;
      break;
    }
  }
  if (length < static_cast<int64_t>(block.header_size))
    throw py::value_error("a block's header announces less than the header itself");
  block.length = static_cast<uint64_t>(length);
  return block;
}

// The block the library holds after a successful receive. The accessors
// answer only for a host-order block that holds its whole header.
std::optional<Block> held_block(DataLink& link) {
  const void* header = link.get_event_header();
  if (header == nullptr) header = link.get_event_header_2024();
  if (header == nullptr) header = link.get_slow_data_header();
  if (header == nullptr) return std::nullopt;
  return block_at(static_cast<const char*>(header), sizeof(vrq5_eventheader_2024));
}

// ---- Ring buffer ---------------------------------------------------------------

constexpr const char* kPartOfABlock = "peek: the ring holds only part of its oldest block";

// The ring and its reading side's hand-out: the oldest block, lent in place
// until it is given back. Only the reader's thread calls peek, give_back,
// read and read_into; the writer (write, Link.receive_to_ring) never touches
// these members.

struct RingBuffer : BlockSource {
  explicit RingBuffer(unsigned long capacity) : ring(capacity) {}
  RNG_RingBuffer ring;
  unsigned long peeked = 0;  // bytes of the block lent in place, freed when it is given back
  std::vector<char> joined;  // a block that Write wrapped around the end of storage, copied whole

  void give_back(const char* what) override {
    forget_block(what);
    if (peeked != 0) ring.Release(peeked);
    peeked = 0;
  }

  // The oldest block, nullopt while the ring is empty.
  std::optional<Block> peek(const std::shared_ptr<RingBuffer>& self) {
    give_back("peek");
    unsigned long contiguous = 0;
    const char* start = ring.Peek(&contiguous);
    if (start == nullptr) return std::nullopt;
    const unsigned long used = ring.bytesUsed();
    std::optional<Block> block = block_at(start, contiguous);
    if (block && block->length > used) throw py::value_error(kPartOfABlock);
    if (block && block->length <= contiguous)
      peeked = block->length;
    else
      block = take_wrapped(used);
    block->source = self;
    block->generation = generation;
    return block;
  }

  // A block whose pieces lie at the end and at the start of storage (Write
  // stores it so; Reserve never does) is moved into one buffer of its own.
  // Its header may be split too, so it is read first, then the rest.
  Block take_wrapped(unsigned long used) {
    joined.resize(sizeof(uint32_t));
    take(joined.data(), joined.size());
    std::optional<Block> header;
    while (!(header = block_at(joined.data(), joined.size()))) {
      joined.resize(joined.size() + sizeof(uint32_t));
      take(joined.data() + joined.size() - sizeof(uint32_t), sizeof(uint32_t));
    }
    if (header->length > used) throw py::value_error(kPartOfABlock);
    const size_t have = joined.size();
    joined.resize(header->length);
    {
      py::gil_scoped_release no_gil;
      take(joined.data() + have, joined.size() - have);
    }
    return *block_at(joined.data(), joined.size());
  }

  // Moves exactly count bytes out of the ring, which holds them.
  void take(char* into, size_t count) {
    while (count > 0) {
      const int got = ring.Read(into, static_cast<unsigned int>(std::min<size_t>(count, INT32_MAX)));
      if (got <= 0) throw py::value_error(kPartOfABlock);
      into += got;
      count -= static_cast<size_t>(got);
    }
  }
};

// The system's words for a set-up that failed in a system call ("Address
// already in use"); empty where the status has none of its own.
std::string system_text(int status, int failure) {
  const bool system_call = status == DL_ERR_SOCKET || status == DL_ERR_BIND || status == DL_ERR_LISTEN ||
                           status == DL_ERR_CONNECT || status == DL_ERR_HOST;
  return system_call && failure != 0 ? std::strerror(failure) : "";
}

double remaining(std::optional<Clock::time_point> deadline) {
  if (!deadline) return 1e9;
  return std::chrono::duration<double>(*deadline - Clock::now()).count();
}

std::optional<Clock::time_point> deadline_of(std::optional<double> timeout) {
  if (!timeout) return std::nullopt;
  if (*timeout < 0) throw py::value_error("timeout must not be negative");
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*timeout));
}

long slice_of(std::optional<Clock::time_point> deadline) {
  double left = remaining(deadline);
  if (left <= 0) return 0;
  return std::min(kSliceMicroseconds, static_cast<long>(left * 1e6));
}

struct Link {
  std::shared_ptr<Endpoint> ep;
  uint64_t connection;

  explicit Link(std::shared_ptr<Endpoint> endpoint) : ep(std::move(endpoint)), connection(ep->connection) {}

  bool current() const { return ep->connection == connection; }
  // A Link stands for one connection: once closed, or once its listener has
  // accepted another, it acts on none.
  void check_current(const char* what) const {
    if (!current()) raise_status(DL_ERR_NOT_CONNECTED, std::string(what) + ": this link was closed");
  }

  void close() {
    Busy busy(*ep);
    if (!current()) return;
    ++ep->connection;
    if (!ep->link.IsLinkActive()) return;
    QuietScope silence(ep->quiet);
    ep->link.Disconnect();
  }

  // No lock: the counters may be read while another thread uses the link.
  py::dict stats() const {
    DataLinkStats counters{};
    ep->link.get_stats(&counters);
    py::dict out;
    for (const datalink::StatsField& field : datalink::kStatsFields) out[field.name] = counters.*field.value;
    py::list buckets;
    for (int b = 0; b < DataLinkStats::kLengthBuckets; ++b) {
      py::object limit = py::none();
      if (b + 1 < DataLinkStats::kLengthBuckets) limit = py::int_(DataLinkStats::length_bucket_limit(b));
      buckets.append(py::make_tuple(limit, counters.unit_length_buckets[b]));
    }
    out["unit_length_buckets"] = buckets;
    return out;
  }

  void send(const py::object& header, const py::args& body, bool ack) {
    HeldUnit unit;
    unit.add(header);
    for (const auto& piece : body) unit.add(piece);
    std::vector<HeldUnit> units;
    units.push_back(std::move(unit));
    send_units(units, ack, "send");
  }

  size_t send_many(const py::iterable& items, bool ack) {
    std::vector<HeldUnit> units;
    for (const auto& item : items) {
      if (!py::isinstance<py::tuple>(item) && !py::isinstance<py::list>(item))
        throw py::type_error("send_many takes units as tuples or lists: (header, *body)");
      HeldUnit unit;
      for (const auto& piece : item) unit.add(piece);
      if (unit.pieces.empty()) throw py::value_error("a unit needs at least its header");
      // The library finds units in the joined list by their lengths: a
      // tuple that does not add up would merge with its neighbour.
      const HeldBuffer& header = *unit.pieces.front();
      std::optional<int64_t> length = announced_length(header.data(), header.size());
      if (length && *length != static_cast<int64_t>(unit.bytes()))
        raise_status(DL_ERR_VALUE, "send_many: unit " + std::to_string(units.size()),
                     "its pieces add up to " + std::to_string(unit.bytes()) + " bytes, its header announces " +
                         std::to_string(*length));
      units.push_back(std::move(unit));
    }
    send_units(units, ack, "send_many");
    return units.size();
  }

  // The one place where units go to the library: all of them in one
  // SendEvents call, which puts the same bytes on the wire as one SendEvent
  // per unit and says how many whole units went out.
  void send_units(const std::vector<HeldUnit>& units, bool ack, const char* what) {
    Busy busy(*ep);
    check_current(what);
    if (units.empty()) return;
    int sent = 0;
    int status = DL_OK;
    {
      py::gil_scoped_release no_gil;
      QuietScope silence(ep->quiet);
      std::vector<iovec> vec;
      for (const HeldUnit& unit : units) {
        std::vector<iovec> pieces = unit.scatter();
        vec.insert(vec.end(), pieces.begin(), pieces.end());
      }
      status =
          ep->link.SendEvents(vec.data(), static_cast<int>(vec.size()), ack ? SendEvent_ACK : SendEvent_NOACK, &sent);
    }
    if (ack && (status == DL_OK || sent > 0 || status == DL_ERR_BUFFER_SIZE)) ep->answered = true;
    if (status == DL_OK) return;
    check_signals();
    std::string where = what;
    if (units.size() > 1) where += " (unit " + std::to_string(sent) + " of " + std::to_string(units.size()) + ")";
    // An acknowledged producer that never had an answer: the collector does
    // not acknowledge (the wire cannot say so).
    if (ack && status == DL_ERR_RETRIES && !ep->answered)
      raise_status(status, where, "no acknowledgement came: send without ack=True, or receive with a ring");
    raise_status(status, where);
  }

  Block receive(RingBuffer* ring, std::optional<double> timeout) {
    return receive_block(ring, false, timeout, "receive");
  }

  Block receive_to_ring(RingBuffer& ring, std::optional<double> timeout) {
    return receive_block(&ring, true, timeout, "receive_to_ring");
  }

  // straight: the block is read into a span of the ring (one copy, from the
  // kernel), not into the link's buffer and then copied into the ring.
  Block receive_block(RingBuffer* ring, bool straight, std::optional<double> timeout, const char* what) {
    Busy busy(*ep);
    check_current(what);
    auto deadline = deadline_of(timeout);
    ep->forget_block(what);
    for (;;) {
      int status;
      int failure;
      {
        py::gil_scoped_release no_gil;
        QuietScope silence(ep->quiet);
        if (straight) {
          status = ep->link.ReceiveEventToRing(&ring->ring, 1, 0, slice_of(deadline));
        } else {
          status = ep->link.ReceiveEvent(ring ? &ring->ring : nullptr, 1, 0, slice_of(deadline));
        }
        failure = errno;
        if (status == DL_OK && ring != nullptr && !straight) {
          int stored = ep->link.WriteBlockToRingBuffer(ring->ring);
          if (stored != DL_OK) status = -stored;
        }
      }
      if (status < 0) raise_status(-status, std::string(what) + ": storing the block in the ring");
      const bool after_refusal = ep->after_refusal;
      ep->after_refusal = status == DL_ERR_BUFFER_SIZE ||
                          (after_refusal && (status == DL_ERR_TIMEOUT || status == DL_ERR_SCAN_WOULD_BLOCK));
      if (status == DL_OK) return straight ? received_header() : received_block();
      check_signals();
      if (status != DL_ERR_NOT_CONNECTED && ep->link.peer_closed())
        raise_peer_closed(status, std::string(what) + ": the peer closed the link");
      if (status == DL_ERR_TIMEOUT || status == DL_ERR_SCAN_WOULD_BLOCK) {
        if (remaining(deadline) <= 0) raise_status(DL_ERR_TIMEOUT, what);
        continue;
      }
      // A producer that does not wait for the answers closes with them unread,
      // so that its end resets the connection, or sends a refused unit's body
      // where the next header was due. One that reads them closes without a reset.
      const bool ignored_answers =
          ring != nullptr && (status == DL_ERR_WRITE || (status == DL_ERR_READ && failure == ECONNRESET) ||
                              (after_refusal && status != DL_ERR_BUFFER_SIZE));
      if (ignored_answers)
        raise_status(status, what,
                     "the producer does not wait for acknowledgements: send with ack=True, or receive without a ring");
      raise_status(status, what);
    }
  }

  Block received_block() {
    std::optional<Block> block = held_block(ep->link);
    if (!block) raise_status(DL_ERR_NO_BUFFER, "receive: the block is in neither byte order's known layout");
    block->source = ep;
    block->generation = ep->generation;
    return std::move(*block);
  }

  // After a receive into a ring the link's buffer holds the header alone:
  // the block keeps a copy of it, and its body stays where the reader peeks.
  Block received_header() {
    Block block = received_block();
    block.owned = std::make_shared<std::vector<char>>(block.data, block.data + block.header_size);
    block.data = block.owned->data();
    block.source.reset();
    block.body_in_ring = true;
    return block;
  }

  Block next() {
    try {
      return receive(nullptr, std::nullopt);
    } catch (py::error_already_set& e) {
      if (is_peer_closed(e)) throw py::stop_iteration();
      throw;
    }
  }

  // Waits in slices until the link is readable, so that an image or spectrum
  // receiver, which waits without limit, starts only when bytes are there.
  void wait_readable(std::optional<Clock::time_point> deadline, const char* what) {
    for (;;) {
      int status;
      {
        py::gil_scoped_release no_gil;
        QuietScope silence(ep->quiet);
        status = ep->link.IfReady(RECEIVER_READ, 1, 0, slice_of(deadline));
      }
      if (status == DL_OK) return;
      check_signals();
      if (status != DL_ERR_TIMEOUT) raise_status(status, what);
      if (remaining(deadline) <= 0) raise_status(DL_ERR_TIMEOUT, what);
    }
  }

  template <typename Intro, typename ReadHeader, typename ReadData>
  py::tuple receive_intro_data(const py::object& buf, std::optional<double> timeout, const py::dtype& dtype,
                               const char* what, ReadHeader read_header, ReadData read_data) {
    Busy busy(*ep);
    check_current(what);
    auto deadline = deadline_of(timeout);
    if (ep->link.IsLinkActive()) wait_readable(deadline, what);
    Intro intro{};
    int status;
    {
      py::gil_scoped_release no_gil;
      QuietScope silence(ep->quiet);
      status = read_header(ep->link, &intro);
    }
    if (status != DL_OK) {
      check_signals();
      raise_status(status, what);
    }
    const long size = static_cast<long>(intro.intro.length) - static_cast<long>(sizeof(Intro));
    if (size < 0) raise_status(DL_ERR_VALUE, std::string(what) + ": the intro announces less than itself");
    py::array data;
    std::unique_ptr<HeldBuffer> target;
    if (buf.is_none()) {
      data = py::array_t<uint8_t>(size);
    } else {
      target = std::make_unique<HeldBuffer>(buf, true);
      if (target->size() >= static_cast<size_t>(size)) {
        auto whole = py::module_::import("numpy").attr("frombuffer")(buf, py::dtype("u1"));
        data = whole[py::slice(0, size, 1)].cast<py::array>();
      }
    }
    static char nothing;  // a zero-size array may have no data; the library must not allocate
    char* into = target ? target->data() : static_cast<char*>(data.mutable_data());
    if (into == nullptr) into = &nothing;
    int room = target ? static_cast<int>(std::min<size_t>(target->size(), INT32_MAX)) : static_cast<int>(size);
    {
      py::gil_scoped_release no_gil;
      QuietScope silence(ep->quiet);
      status = read_data(ep->link, &intro, &into, room);
    }
    if (status != DL_OK) {
      check_signals();
      raise_status(status, what);
    }
    return py::make_tuple(record_from_bytes(dtype, &intro, sizeof intro), data);
  }

  py::tuple receive_image(const py::object& buf, std::optional<double> timeout) {
    return receive_intro_data<vrq5_image_ext_intro>(
        buf, timeout, dtypes().image_intro, "receive_image",
        [](DataLink& l, vrq5_image_ext_intro* i) { return l.ReceiveImageHeader(i); },
        [](DataLink& l, vrq5_image_ext_intro* i, char** b, int sz) { return l.ReceiveImageData(i, b, sz); });
  }

  py::tuple receive_spectrum(const py::object& buf, std::optional<double> timeout) {
    return receive_intro_data<vrq5_spect_intro>(
        buf, timeout, dtypes().spectrum_intro, "receive_spectrum",
        [](DataLink& l, vrq5_spect_intro* i) { return l.ReceiveSpectHeader(i); },
        [](DataLink& l, vrq5_spect_intro* i, char** b, int sz) { return l.ReceiveSpectData(i, b, sz); });
  }

  void send_request(const py::object& data) {
    Busy busy(*ep);
    check_current("send_request");
    HeldBuffer bytes(data, false);
    if (bytes.size() > INT32_MAX) throw py::value_error("a request is shorter than 2 GiB");
    int status;
    {
      py::gil_scoped_release no_gil;
      QuietScope silence(ep->quiet);
      status = ep->link.SendRequest(bytes.data(), static_cast<int>(bytes.size()));
    }
    if (status != DL_OK) {
      check_signals();
      raise_status(status, "send_request");
    }
  }

  void set_retries(int retries) {
    check_current("retries");
    int status = ep->link.SetRetry(retries);
    if (status != DL_OK) raise_status(status, "retries");
    ep->retries = retries;
  }

  void set_socket_buffer(int bytes) {
    check_current("socket_buffer");
    int status;
    {
      QuietScope silence(ep->quiet);
      status = ep->link.set_socket_buffer(bytes);
    }
    if (status == DL_ERR_VALUE) raise_status(status, "socket_buffer");
    ep->socket_buffer = bytes;
    if (status != DL_OK) raise_status(status, "socket_buffer: the connection refused the size, kept for later ones");
  }
};

struct Listener {
  std::shared_ptr<Endpoint> ep;

  Listener(int port, const std::optional<std::string>& host, bool unix_domain, bool bigend, bool quiet)
      : ep(std::make_shared<Endpoint>(true, bigend, unix_domain, quiet)) {
    int status;
    int failure;
    {
      FamilyScope family(unix_domain);
      QuietScope silence(quiet);
      status = ep->link.SocketSetup(host ? host->c_str() : nullptr, port);
      failure = errno;
    }
    if (status != DL_OK) {
      ep->released = true;  // nothing to release
      raise_status(status, "Listener(" + std::to_string(port) + ")", system_text(status, failure));
    }
  }

  Link accept() {
    Busy busy(*ep);
    if (ep->released) raise_status(DL_ERR_NOT_SETUP, "accept: the listener is closed");
    int status;
    {
      py::gil_scoped_release no_gil;
      QuietScope silence(ep->quiet);
      status = ep->link.Connect(true);
    }
    if (status != DL_OK) {
      check_signals();
      raise_status(status, "accept");
    }
    ++ep->connection;
    ep->answered = ep->after_refusal = false;
    return Link(ep);
  }

  void close() {
    Busy busy(*ep);
    if (ep->released) return;
    int status;
    {
      FamilyScope family(ep->unix_domain);
      QuietScope silence(ep->quiet);
      status = ep->link.SocketRelease();
    }
    ep->released = true;
    if (status != DL_OK) raise_status(status, "Listener.close");
  }
};

Link connect_link(const std::string& host, int port, bool unix_domain, bool quiet) {
  auto ep = std::make_shared<Endpoint>(false, false, unix_domain, quiet);
  int status;
  int failure;
  {
    FamilyScope family(unix_domain);
    py::gil_scoped_release no_gil;
    QuietScope silence(quiet);
    status = ep->link.Connect(host.c_str(), port);
    failure = errno;
  }
  if (status != DL_OK) {
    check_signals();
    raise_status(status, "connect(" + host + ", " + std::to_string(port) + ")", system_text(status, failure));
  }
  return Link(ep);
}

// ---- Event builder ---------------------------------------------------------------

// What the builder's thread has handed over and Python has not taken yet. A
// full hand-off holds that thread back, and through it the builder's inputs.
struct BuiltBlocks {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<std::shared_ptr<std::vector<char>>, int>> blocks;
  size_t bytes = 0;
  bool stopping = false;  // the builder's last blocks go in without waiting for room
  bool closed = false;    // the builder has stopped: nothing more comes
};
constexpr size_t kBuiltBytesLimit = 64u << 20;

// A block that owns its bytes, as the builder handed it over: a built event
// (link -1) or a slow-data block of one input.
Block owned_block(std::shared_ptr<std::vector<char>> bytes, const char* at, size_t size, std::optional<int> link) {
  std::optional<Block> block = block_at(at, size);
  if (!block) throw py::value_error("the builder handed over less than a block's header");
  block->length = size;
  block->owned = std::move(bytes);
  block->link = link;
  return std::move(*block);
}

struct Builder {
  std::shared_ptr<BuiltBlocks> out = std::make_shared<BuiltBlocks>();
  std::unique_ptr<EventBuilder> builder;
  bool unix_domain;
  bool stopped = false;

  Builder(std::vector<int> ports, double timeout, bool ack, bool bigend, bool unix, size_t max_events)
      : unix_domain(unix) {
    if (timeout <= 0) throw py::value_error("timeout must be positive");
    EventBuilderConfig config;
    config.ports = std::move(ports);
    config.ack = ack;
    config.bigend = bigend;
    config.timeout_ms = std::max(1, static_cast<int>(timeout * 1000));
    config.max_events_in_flight = max_events;
    std::shared_ptr<BuiltBlocks> to = out;
    builder = std::make_unique<EventBuilder>(config, [to](const char* block, size_t size, int link) {
      auto bytes = std::make_shared<std::vector<char>>(block, block + size);
      std::unique_lock<std::mutex> lock(to->mutex);
      to->changed.wait(lock, [&] { return to->stopping || to->bytes < kBuiltBytesLimit; });
      to->bytes += size;
      to->blocks.emplace_back(std::move(bytes), link);
      to->changed.notify_all();
    });
    int status;
    {
      FamilyScope family(unix_domain);
      QuietScope silence(true);
      status = builder->Start();
    }
    if (status != DL_OK) raise_status(status, "EventBuilder: setting up the listeners");
  }

  ~Builder() { stop(); }

  void stop() {
    if (stopped) return;
    stopped = true;
    FamilyScope family(unix_domain);
    py::gil_scoped_release no_gil;
    QuietScope silence(true);
    // Blocks still to go out at the stop are kept; the hand-off no longer
    // waits for Python to make room.
    {
      std::lock_guard<std::mutex> lock(out->mutex);
      out->stopping = true;
      out->changed.notify_all();
    }
    builder->Stop();
    std::lock_guard<std::mutex> lock(out->mutex);
    out->closed = true;
    out->changed.notify_all();
  }

  std::optional<Block> receive(std::optional<double> timeout) {
    auto deadline = deadline_of(timeout);
    for (;;) {
      std::pair<std::shared_ptr<std::vector<char>>, int> taken;
      bool closed = false;
      {
        py::gil_scoped_release no_gil;
        std::unique_lock<std::mutex> lock(out->mutex);
        out->changed.wait_for(lock, std::chrono::microseconds(slice_of(deadline)),
                              [&] { return !out->blocks.empty() || out->closed; });
        closed = out->closed;
        if (!out->blocks.empty()) {
          taken = std::move(out->blocks.front());
          out->blocks.pop_front();
          out->bytes = taken.first->size() > out->bytes ? 0 : out->bytes - taken.first->size();
          out->changed.notify_all();
        }
      }
      if (taken.first) {
        const char* at = taken.first->data();
        const size_t size = taken.first->size();
        return owned_block(std::move(taken.first), at, size,
                           taken.second < 0 ? std::nullopt : std::optional<int>(taken.second));
      }
      check_signals();
      if (closed || remaining(deadline) <= 0) return std::nullopt;
    }
  }

  Block next() {
    std::optional<Block> block = receive(std::nullopt);
    if (!block) throw py::stop_iteration();
    return std::move(*block);
  }

  py::dict stats() const {
    const EventBuilderStats s = builder->stats();
    py::list links;
    for (const EventBuilderLinkStats& l : s.links) {
      py::dict link;
      link["port"] = l.port;
      link["connected"] = l.connected;
      link["connections"] = l.connections;
      link["units"] = l.units;
      link["bytes"] = l.bytes;
      link["refusals"] = l.refusals;
      link["late"] = l.late;
      link["duplicates"] = l.duplicates;
      link["broken"] = l.broken;
      link["last_event_number"] = l.has_event ? py::object(py::int_(l.last_event_number)) : py::none();
      links.append(link);
    }
    py::dict d;
    d["built"] = s.built;
    d["incomplete"] = s.incomplete;
    d["late"] = s.late;
    d["duplicates"] = s.duplicates;
    d["evicted"] = s.evicted;
    d["slow_blocks"] = s.slow_blocks;
    d["in_flight"] = s.in_flight;
    d["bytes_in_flight"] = s.bytes_in_flight;
    d["queued"] = s.queued;
    d["links"] = links;
    return d;
  }
};

// The fragments of a built event, as blocks that share its bytes.
py::list fragments_of(const Block& b) {
  b.check();
  py::list list;
  std::vector<EventBuilderFragment> fragments;
  if (!b.owned || !EventBuilder::Fragments(b.data, b.length, &fragments)) return list;
  for (const EventBuilderFragment& f : fragments)
    list.append(owned_block(b.owned, f.unit, f.bytes, static_cast<int>(f.link)));
  return list;
}

}  // namespace

PYBIND11_MODULE(datalink, m) {
  m.doc() = R"(Point-to-point event stream links for data acquisition.

A collector listens and accepts one producer at a time::

    with datalink.Listener(5010) as listener, listener.accept() as link:
        for block in link:                # until the producer closes
            print(block.kind, block.number, block.length)

A producer connects and sends units, a header record and any buffers behind it::

    with datalink.connect("localhost", 5010) as link:
        body = numpy.arange(256, dtype=numpy.uint32)
        link.send(datalink.event_header(1, 0, body.nbytes), body)

Failing calls raise LinkError (or one of its subclasses) with the library's
status code. See docs/python.md for a tour.)";

  m.attr("__version__") = DATALINK_VERSION;
  define_errors(m);
  define_records(m);

  py::class_<RingBuffer, std::shared_ptr<RingBuffer>>(m, "RingBuffer",
                                                      R"(A byte ring that a collector fills with received blocks.

It stores bytes, not records: blocks carry their lengths in their headers.
One thread may write (write, Link.receive_to_ring, Link.receive) while another
reads (peek, read, read_into); more writers or readers need a lock of their own.)")
      .def(py::init<unsigned long>(), py::arg("capacity"), "A ring of capacity bytes.")
      .def(
          "write",
          [](RingBuffer& r, const py::object& data) {
            HeldBuffer bytes(data, false);
            if (bytes.size() > UINT32_MAX) return false;
            auto length = static_cast<unsigned int>(bytes.size());
            py::gil_scoped_release no_gil;
            return static_cast<unsigned int>(r.ring.Write(bytes.data(), length)) == length;
          },
          py::arg("data"),
          "Stores all of data and returns True, or stores nothing and returns False when it does not fit.")
      .def(
          "read",
          [](RingBuffer& r, unsigned int size) {
            r.give_back("read");
            // The bytes object is the destination: one copy out of the ring.
            size = std::min<unsigned long>(size, r.ring.bytesUsed());
            PyObject* bytes = PyBytes_FromStringAndSize(nullptr, size);
            if (bytes == nullptr) throw py::error_already_set();
            int got;
            {
              py::gil_scoped_release no_gil;
              got = r.ring.Read(PyBytes_AS_STRING(bytes), size);
            }
            if (static_cast<unsigned int>(got) != size && _PyBytes_Resize(&bytes, got) != 0)
              throw py::error_already_set();
            return py::reinterpret_steal<py::bytes>(bytes);
          },
          py::arg("size"), "Takes up to size bytes, oldest first; empty bytes when the ring is empty.")
      .def(
          "read_into",
          [](RingBuffer& r, const py::object& buffer) {
            r.give_back("read_into");
            HeldBuffer into(buffer, true);
            auto size = static_cast<unsigned int>(std::min<size_t>(into.size(), INT32_MAX));
            py::gil_scoped_release no_gil;
            return r.ring.Read(into.data(), size);
          },
          py::arg("buffer"),
          "Moves up to len(buffer) bytes, oldest first, into a writable buffer and returns how many; 0 when empty.")
      .def(
          "peek", [](const std::shared_ptr<RingBuffer>& r) { return r->peek(r); },
          R"(The oldest block as a Block whose body is a view of the ring, without a copy; None when empty.

The block's bytes stay in the ring until block.release() (or leaving a with
block), the next peek, or a read gives them back. Giving them back is refused
with BufferError while an array or view made from the body is alive. A block
that write() stored around the end of the ring's storage is copied whole;
blocks from Link.receive_to_ring never are. The ring must hold whole blocks
(ValueError otherwise). Call it from the reading thread only.)")
      .def_property_readonly(
          "used", [](RingBuffer& r) { return r.ring.bytesUsed(); }, "Bytes held now.")
      .def_property_readonly(
          "size", [](RingBuffer& r) { return r.ring.size(); }, "Capacity in bytes.")
      .def("__len__", [](RingBuffer& r) { return r.ring.bytesUsed(); });

  py::class_<BodyMemory>(m, "_BodyMemory", py::buffer_protocol()).def_buffer([](BodyMemory& memory) {
    return py::buffer_info(const_cast<char*>(memory.data), 1, py::format_descriptor<uint8_t>::format(), 1,
                           {static_cast<py::ssize_t>(memory.size)}, {static_cast<py::ssize_t>(1)}, true);
  });

  py::class_<Block>(m, "Block", R"(One received event or slow-data block.

The body is a read-only view of the link's block buffer (or, for a block from
RingBuffer.peek(), of the ring), without a copy: it is valid until the next
receive on the same link (the next peek on the ring) or block.release(), which
release it (using it afterwards raises ValueError). While an array made from it
(numpy.frombuffer) is still alive, these raise BufferError instead of reusing
the memory under it: drop the array when done, or keep block.copy() or
numpy.array(...) to hold the data longer. A block from Link.receive_to_ring
carries its header only: its body is in the ring. As a context manager it
releases itself on exit.)")
      .def_property_readonly(
          "kind", [](const Block& b) { return b.kind; }, "\"event\", \"event2024\" or \"slow\".")
      .def_property_readonly(
          "header",
          [](Block& b) {
            if (!b.header_cache) {
              b.check();
              b.header_cache = record_from_bytes(*b.dtype, b.data, b.header_size);
            }
            return b.header_cache;
          },
          "The header record (a copy; EVENT_HEADER_DTYPE, EVENT_HEADER_2024_DTYPE or SLOW_DATA_HEADER_DTYPE).")
      .def_property_readonly(
          "body",
          [](Block& b) -> py::object {
            b.check_body();
            if (!b.body_cache) {
              std::shared_ptr<const void> owner = b.owned;
              if (!owner) owner = b.source;
              BodyMemory memory{owner, b.data + b.header_size, static_cast<size_t>(b.length - b.header_size)};
              py::object exporter = py::cast(std::move(memory));
              b.body_cache = py::memoryview(exporter);
              if (!b.owned) {
                b.source->body_view = py::weakref(b.body_cache);
                b.source->body_memory = py::weakref(exporter);
              }
            }
            return b.body_cache;
          },
          "The bytes behind the header as a read-only memoryview (see the class notes on its lifetime); ValueError "
          "for a block from Link.receive_to_ring.")
      .def_property_readonly(
          "number", [](const Block& b) { return b.number; }, "The header's event number; None for slow data.")
      .def_property_readonly(
          "type", [](const Block& b) { return b.type; }, "The header's event type; None for slow data.")
      .def_property_readonly(
          "length", [](const Block& b) { return b.length; }, "Bytes of the whole block, header included.")
      .def_property_readonly(
          "link", [](const Block& b) { return b.link; },
          "From an EventBuilder: the input of a fragment or a slow-data block; None otherwise.")
      .def_property_readonly("fragments", &fragments_of,
                             "From an EventBuilder: the fragments of a built event, as blocks that share its bytes "
                             "(no copy), in input order; empty for any other block.")
      .def(
          "copy",
          [](const Block& b) {
            b.check();
            Block copy = b;  // kind, dtype, sizes, number, type, where the body is
            copy.source.reset();
            copy.header_cache = copy.body_cache = py::object();
            copy.owned = std::make_shared<std::vector<char>>(b.data, b.data + b.bytes_here());
            copy.data = copy.owned->data();
            return copy;
          },
          "A block that owns a copy of the bytes and stays valid.")
      .def(
          "tobytes",
          [](const Block& b) {
            b.check_body();
            return py::bytes(b.data, b.length);
          },
          "The whole block, header and body, as bytes.")
      .def("release", &Block::release,
           R"(Gives the block's memory back: a peeked block's bytes leave the ring, a received
block's buffer is the link's again. BufferError while an array or view made
from the body is alive; nothing for a copy or a block released already.)")
      .def("__enter__", [](Block& b) -> Block& { return b; })
      .def("__exit__", [](Block& b, const py::args&) { b.release(); })
      .def("__len__", [](const Block& b) { return b.length; })
      .def("__repr__", [](const Block& b) {
        return "<datalink.Block " + std::string(b.kind) + " length=" + std::to_string(b.length) + ">";
      });

  py::class_<Link>(m, "Link", R"(A connected link, from Listener.accept() or connect().

Blocking calls release the GIL; Ctrl-C interrupts a waiting receive. One thread
at a time may use a link (another gets RuntimeError). As a context manager it
disconnects on exit.)")
      .def("close", &Link::close, "Ends the connection (the listener, if any, stays set up).")
      .def("__enter__", [](Link& l) -> Link& { return l; })
      .def("__exit__", [](Link& l, const py::args&) { l.close(); })
      .def("send", &Link::send, py::arg("header"), py::arg("ack") = false,
           R"(send(header, *body, ack=False)

Sends one unit: header is a record of 36, 48, 12, 8 or 100 bytes (its size
selects the kind) and body any number of buffers (bytes, bytearray,
memoryview, contiguous NumPy arrays), handed to the library's scatter list
without a copy. The header's length field must equal the bytes of header and
body together. ack=True waits for the collector's acknowledgement before the
body and raises NoRoom when the collector has no room.)")
      .def("send_many", &Link::send_many, py::arg("units"), py::kw_only(), py::arg("ack") = false,
           R"(Sends several units in one call without the GIL. Each unit is a tuple or
list (header, *body). A unit whose pieces do not add up to its header's length
is refused (LinkError 19 naming it) before anything is sent. Returns the number
of units sent; on a failure the error's message names the unit (counted from 0)
and the units before it went out.)")
      .def("receive", &Link::receive, py::arg("ring") = py::none(), py::arg("timeout") = py::none(),
           R"(Receives the next event or slow-data block and returns a Block.

ring: a RingBuffer whose free space decides the acknowledgement (the producer
must send with ack=True); the block is also stored in it. timeout: seconds to
wait for the block to start (None waits without limit). Raises Timeout,
NoRoom, PeerClosed when the producer has closed, or LinkError.)")
      .def("receive_to_ring", &Link::receive_to_ring, py::arg("ring"), py::arg("timeout") = py::none(),
           R"(Receives the next block straight into ring and returns its header as a Block.

The acknowledgement is answered from the ring's free space (the producer must
send with ack=True) and the block, header included, is read from the socket
into its place in the ring: one copy, where receive(ring=...) makes two. The
Block returned has the header's fields and length but no body (block.body
raises ValueError); the ring's reader gets the block whole from
RingBuffer.peek(). This thread is the ring's writer. Raises as receive does.)")
      .def("__iter__", [](Link& l) -> Link& { return l; })
      .def("__next__", &Link::next, "The next block; iteration ends when the peer closes.")
      .def("receive_image", &Link::receive_image, py::arg("buf") = py::none(), py::arg("timeout") = py::none(),
           R"(Receives one image and returns (intro, data).

intro is an IMAGE_INTRO_DTYPE record, data a uint8 NumPy array of the image
data: new, or a view of the writable buffer buf when given (NoRoom when it is
too small; the data is then left unread on the link).)")
      .def("receive_spectrum", &Link::receive_spectrum, py::arg("buf") = py::none(), py::arg("timeout") = py::none(),
           "Receives one spectrum and returns (intro, data), as receive_image does, with a SPECTRUM_INTRO_DTYPE intro.")
      .def("send_request", &Link::send_request, py::arg("data"),
           "Writes raw request bytes to the peer, without framing or conversion.")
      .def("stats", &Link::stats,
           "The link's counters as a dict: units and bytes sent and received, acknowledgements answered and "
           "received (room / full), stray bytes, byte-order switches, conversion failures, time-outs, connects, "
           "disconnects, and unit_length_buckets: (limit in bytes, units) pairs, the last limit None. Safe to "
           "call from another thread while the link is in use.")
      .def_property_readonly(
          "swap",
          [](Link& l) {
            l.check_current("swap");
            return l.ep->link.get_swap();
          },
          "True when records on this connection are converted between byte orders.")
      .def_property_readonly(
          "peer_closed",
          [](Link& l) {
            l.check_current("peer_closed");
            return l.ep->link.peer_closed();
          },
          "True once a read met the end of the stream: the producer has closed.")
      .def(
          "fileno",
          [](Link& l) {
            l.check_current("fileno");
            return l.ep->link.GetConnectionFd();
          },
          R"(The connection's socket descriptor, for selectors or asyncio waiting on many links.

The library reads ahead: once the descriptor is readable, receive with
timeout=0 until Timeout before waiting on it again.)")
      .def_property_readonly(
          "connected", [](Link& l) { return l.current() && l.ep->link.IsLinkActive() != 0; },
          "True while a connection is held.")
      .def_property(
          "retries", [](Link& l) { return l.ep->retries; }, &Link::set_retries,
          "The retry budget of the sending waits (100 ms each, default 10); must be positive.")
      .def_property(
          "socket_buffer", [](Link& l) { return l.ep->socket_buffer; }, &Link::set_socket_buffer,
          "Bytes asked of the kernel for the socket's send and receive buffers (0: the system's sizes).");

  py::class_<Listener>(m, "Listener", R"(Listener(port, host=None, *, unix=False, bigend=False, quiet=False)

The listening end of a link, usually the collector. host: the address of the
one interface to listen on (an IPv4 address or a host name; None: every
interface). Port 0 lets the system choose a free port (see .port). unix
selects a UNIX-domain socket on /tmp/<port>.tcp (mode 0660) instead of TCP; bigend announces big-endian order,
so that both ends convert; quiet silences the library's own messages for this
listener and its links. As a context manager it releases the socket (and the
UNIX-domain path) on exit.)")
      .def(py::init<int, const std::optional<std::string>&, bool, bool, bool>(), py::arg("port"),
           py::arg("host") = py::none(), py::kw_only(), py::arg("unix") = false, py::arg("bigend") = false,
           py::arg("quiet") = false)
      .def("accept", &Listener::accept,
           "Waits for a producer and returns the Link. One link at a time: close it before accepting the next.")
      .def("close", &Listener::close, "Ends the connection, closes the socket and removes a UNIX-domain path.")
      .def_property_readonly(
          "port", [](Listener& l) { return l.ep->link.GetLPort(); },
          "The port listened on (the chosen one for port 0).")
      .def("__enter__", [](Listener& l) -> Listener& { return l; })
      .def("__exit__", [](Listener& l, const py::args&) { l.close(); });

  py::class_<Builder>(m, "EventBuilder",
                      R"(EventBuilder(ports, *, timeout=1.0, ack=False, bigend=False, unix=False, max_events=4096)

An event builder: one listening link per port, the units of one event number
from every input combined into one built event (a 2024 event whose fragments
follow its header, each behind a 12-byte sub-block header). Built events and
slow-data blocks come out as Blocks that own their bytes; block.fragments gives
the fragments of a built event as blocks sharing those bytes, block.link the
input of a fragment or a slow-data block. The header's status has bit 0 set
for an incomplete event, bit 1 for a late fragment, bit 2 for a duplicate.
timeout: seconds an incomplete event waits. See docs/builder.md.)")
      .def(py::init<std::vector<int>, double, bool, bool, bool, size_t>(), py::arg("ports"), py::kw_only(),
           py::arg("timeout") = 1.0, py::arg("ack") = false, py::arg("bigend") = false, py::arg("unix") = false,
           py::arg("max_events") = 4096)
      .def("receive", &Builder::receive, py::arg("timeout") = py::none(),
           "The next built event or slow-data block; None when the time-out passed or the builder has stopped and "
           "everything was taken.")
      .def("__iter__", [](Builder& b) -> Builder& { return b; })
      .def("__next__", &Builder::next, "The next block; iteration ends once the builder has stopped and is empty.")
      .def("stop", &Builder::stop,
           "Stops receiving; the events still open come out marked incomplete, then receive() returns None.")
      .def("stats", &Builder::stats, "Counters of the builder and of each input, as a dict.")
      .def("__enter__", [](Builder& b) -> Builder& { return b; })
      .def("__exit__", [](Builder& b, const py::args&) { b.stop(); });

  m.def("connect", &connect_link, py::arg("host"), py::arg("port"), py::kw_only(), py::arg("unix") = false,
        py::arg("quiet") = false,
        R"(Connects to a listener and returns the Link (the calling end, usually the producer).

With unix=True the UNIX-domain socket /tmp/<port>.tcp is used; host must still
resolve. quiet silences the library's own messages for this link.)");
}
