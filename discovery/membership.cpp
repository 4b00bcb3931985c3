/*
 * Keeps the known peers in one vector under a mutex and mirrors them to a JSON file. Sightings
 * find their member by binary search in its names and addresses, so whatever fills those two
 * vectors has to leave them sorted. Load supplies the path, without which Save writes nothing.
 * PassEnded, Left and ForgetVanished only alter memory and note in changed_ that the file is
 * behind; a later Save takes a snapshot under the lock and does the disk work outside it.
 */
#include "discovery/membership.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/json.hpp"
#include "platform/log.hpp"

namespace discovery {

namespace {

// A name's position here is the field number that DecodeJson branches on and the index that
// WriteJson uses, so a reordering has to reach both.
constexpr std::array<std::string_view, 3> kMemberFields{"Instances", "Addresses", "LastSeen"};

// How often the times of the last listing reach the file when nothing else
// changes: a restart then misjudges a member's age by at most this much.
constexpr uint64_t kLastSeenSaveInterval = 60;

// More than a LAN holds; a file that lists more is not one this node wrote.
constexpr size_t kMaxMembers = 4096;

void insertSorted(std::vector<std::string>& set, const std::string& value) {
  // The first element not below the value is either its equal or the place to insert: "b" into
  // {"a", "c"} lands before "c". The end has to be tested before the dereference.
  auto at = std::lower_bound(set.begin(), set.end(), value);
  if (at == set.end() || *at != value) set.insert(at, value);
}

bool contains(const std::vector<std::string>& set, const std::string& value) {
  return std::binary_search(set.begin(), set.end(), value);
}

bool sharesWith(const Member& member, const Sighting& sighting) {
  // An empty instance identifies nobody; such a sighting can match by address alone.
  if (!sighting.Instance.empty() && contains(member.Instances, sighting.Instance)) return true;
  return std::any_of(
      sighting.Addresses.begin(), sighting.Addresses.end(),
      [&](const std::string& address) { return contains(member.Addresses, address); });
}

bool overlaps(const Member& a, const Member& b) {
  auto meet = [](const std::vector<std::string>& x, const std::vector<std::string>& y) {
    // Only the searched side, y, has to be sorted, but each list takes that role in one order of
    // arguments or the other, so Load sorts before it calls this.
    return std::any_of(x.begin(), x.end(), [&](const std::string& v) { return contains(y, v); });
  };
  return meet(a.Instances, b.Instances) || meet(a.Addresses, b.Addresses);
}

void mergeInto(Member& into, const Member& from) {
  for (const auto& instance : from.Instances) insertSorted(into.Instances, instance);
  for (const auto& address : from.Addresses) insertSorted(into.Addresses, address);
  into.LastSeen = std::max(into.LastSeen, from.LastSeen);
  into.Active = into.Active || from.Active;
}

std::string serialize(const std::vector<Member>& members) {
  std::string out;
  platform::JsonWriter writer(out);
  writer.BeginArray();
  for (const Member& member : members) WriteJson(writer, member);
  writer.EndArray();
  out.push_back('\n');
  return out;
}

// Writes `text` to `path` through a file beside it, flushed to the disk before
// it replaces the old one, so that a crash leaves the old file or the new one.
platform::Status replaceFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".new";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return platform::IOError(fmt::format("{}: {}", temporary, std::strerror(errno)));
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    // An interrupted write moved nothing and is repeated from the same offset. A short one
    // advances: 4 of 10 bytes written leaves 6 to write from offset 4.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Kept because close may overwrite errno before the message is built.
      int error = errno;
      ::close(fd);
      return platform::IOError(fmt::format("{}: {}", temporary, std::strerror(error)));
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    return platform::IOError(fmt::format("{}: {}", temporary, std::strerror(errno)));
  }
  // A rename replaces its target in one step only within a file system, hence the temporary name
  // in the same directory.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return platform::IOError(fmt::format("{}: {}", path, std::strerror(errno)));
  }
  return {};
}

}  // namespace

void WriteJson(platform::JsonWriter& writer, const Member& member) {
  auto strings = [&](const std::vector<std::string>& values) {
    writer.BeginArray();
    for (const auto& value : values) writer.String(value);
    writer.EndArray();
  };
  writer.BeginObject();
  writer.Key(kMemberFields[0]);
  strings(member.Instances);
  writer.Key(kMemberFields[1]);
  strings(member.Addresses);
  writer.Key(kMemberFields[2]);
  writer.Uint(member.LastSeen);
  writer.Key("Active");
  writer.Bool(member.Active);
  writer.EndObject();
}

void DecodeJson(platform::JsonDecoder& decoder, Member& member) {
  decoder.DecodeObject("Member", kMemberFields, [&](int field) {
    if (field == 0) return decoder.Decode(member.Instances);
    if (field == 1) return decoder.Decode(member.Addresses);
    return decoder.Decode(member.LastSeen);
  });
}

Membership::Membership(std::chrono::seconds remember_for)
    : remember_for_(static_cast<uint64_t>(remember_for.count())) {}

void Membership::Load(const std::string& path, uint64_t now) {
  std::lock_guard lock(lock_);
  // Set before the file is opened, so that Save has its target even when there is nothing to read
  // yet.
  path_ = path;
  std::ifstream file(path, std::ios::binary);
  if (!file) return;  // the first start in this directory
  std::stringstream text;
  text << file.rdbuf();
  std::vector<Member> stored;
  if (auto decoded = platform::DecodeFirstJson(text.str(), stored); !decoded.ok()) {
    platform::Logf("[ DNS-SD] 无法读取 {}, 忽略其中的节点: {}\n", path, decoded.error().message);
    return;
  }
  if (stored.size() > kMaxMembers) stored.resize(kMaxMembers);
  for (Member& member : stored) {
    // With 3600 seconds remembered, a member last seen at 1000 is kept at 4600 and dropped at
    // 4601. Adding instead of subtracting keeps a LastSeen later than now from wrapping below
    // zero.
    if (member.LastSeen + remember_for_ < now) continue;
    std::sort(member.Instances.begin(), member.Instances.end());
    std::sort(member.Addresses.begin(), member.Addresses.end());
    member.Active = false;
    auto known = std::find_if(members_.begin(), members_.end(),
                              [&](const Member& other) { return overlaps(other, member); });
    bool merged = known != members_.end();
    if (merged) mergeInto(*known, member);
    if (!merged) members_.push_back(std::move(member));
  }
  // The times just read count as saved, so a listing that changes nothing else waits a full
  // interval before it is written.
  saved_at_ = now;
}

Member& Membership::memberOf(const Sighting& sighting) {
  Member* found = nullptr;
  for (auto it = members_.begin(); it != members_.end();) {
    if (!sharesWith(*it, sighting)) {
      ++it;
      continue;
    }
    if (found == nullptr) {
      found = &*it;
      ++it;
      continue;
    }
    // A second member that the sighting joins with the first: one node that
    // was known under two names or addresses.
    mergeInto(*found, *it);
    // Erasing shifts only the elements behind the erased one, and the found member lies before it,
    // so its index stays good while the pointer is taken afresh.
    size_t index = static_cast<size_t>(found - members_.data());
    it = members_.erase(it);
    found = &members_[index];
    changed_ = true;
  }
  if (found == nullptr) {
    // The new member is blank; PassEnded fills it in through the returned reference, before
    // another call can move the vector's elements.
    found = &members_.emplace_back();
    changed_ = true;
  }
  return *found;
}

void Membership::PassEnded(const std::vector<Sighting>& listed, uint64_t now) {
  std::lock_guard lock(lock_);
  for (Member& member : members_) member.Active = false;
  for (const Sighting& sighting : listed) {
    Member& member = memberOf(sighting);
    // The sets only grow here, so an equal total proves that nothing new was added. A new LastSeen
    // alone does not set changed_, or each pass with a listing would rewrite the file.
    size_t names = member.Instances.size() + member.Addresses.size();
    if (!sighting.Instance.empty()) insertSorted(member.Instances, sighting.Instance);
    for (const auto& address : sighting.Addresses) insertSorted(member.Addresses, address);
    if (member.Instances.size() + member.Addresses.size() != names) changed_ = true;
    member.LastSeen = now;
    member.Active = true;
  }
  size_t before = members_.size();
  std::erase_if(members_, [&](const Member& member) {
    return !member.Active && member.LastSeen + remember_for_ < now;
  });
  if (members_.size() != before) changed_ = true;
}

bool Membership::Left(const Sighting& goodbye) {
  std::lock_guard lock(lock_);
  size_t before = members_.size();
  // One goodbye can match several members, by name and by address, and removes them all.
  std::erase_if(members_, [&](const Member& member) { return sharesWith(member, goodbye); });
  if (members_.size() == before) return false;
  changed_ = true;
  return true;
}

size_t Membership::ForgetVanished() {
  std::lock_guard lock(lock_);
  // Members read by Load are inactive until a pass lists them, so a call before the first pass
  // forgets those too.
  size_t forgotten = std::erase_if(members_, [](const Member& member) { return !member.Active; });
  if (forgotten > 0) changed_ = true;
  return forgotten;
}

Membership::Counts Membership::Count() const {
  std::lock_guard lock(lock_);
  Counts counts;
  for (const Member& member : members_) (member.Active ? counts.active : counts.vanished)++;
  return counts;
}

bool Membership::IsMajority(size_t reached) const {
  // Both sides count this node. With 5 other members the total is 6: reaching 3 gives 8 > 6, a
  // majority, while reaching 2 gives 6 > 6, exactly half and not enough. With no members, a lone
  // node is a majority.
  return 2 * (reached + 1) > Count().Counted() + 1;
}

std::vector<Member> Membership::List() const {
  std::vector<Member> members;
  {
    std::lock_guard lock(lock_);
    members = members_;
  }
  std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
    if (a.Active != b.Active) return a.Active;
    return a.Addresses < b.Addresses;
  });
  return members;
}

platform::Status Membership::Save(uint64_t now) {
  std::string text;
  std::string path;
  {
    std::lock_guard lock(lock_);
    if (path_.empty()) return {};
    bool listed_since = std::any_of(members_.begin(), members_.end(), [&](const Member& member) {
      return member.LastSeen > saved_at_;
    });
    // After a save at 1000, a member listed again at 1030 is written from 1060 on; a change to the
    // set does not wait.
    if (!changed_ && !(listed_since && now >= saved_at_ + kLastSeenSaveInterval)) return {};
    text = serialize(members_);
    path = path_;
    // Cleared under the same lock as the snapshot, so a change made during the write sets it again
    // and reaches the next save.
    changed_ = false;
    saved_at_ = now;
  }
  auto written = replaceFile(path, text);
  if (!written.ok()) {
    std::lock_guard lock(lock_);
    changed_ = true;  // tried again after the next pass
  }
  return written;
}

uint64_t SecondsSinceEpoch() {
  // The wall clock, since LastSeen has to keep its meaning across restarts; a steady clock has no
  // such fixed origin.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace discovery
