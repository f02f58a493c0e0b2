#include "metadata/columns.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include "common/reserve.hpp"

namespace kelpra::meta {
namespace {

std::uint64_t float_key(double x) noexcept {
  if (x == 0.0) x = 0.0;  // -0.0 == 0.0
  return std::bit_cast<std::uint64_t>(x);
}

}  // namespace

std::size_t ColumnBatch::rows() const noexcept {
  switch (type) {
    case Type::Str: return strs.size();
    case Type::Int: return ints.size();
    case Type::Float: return floats.size();
    case Type::Bool: return bools.size();
  }
  return 0;
}

Column::Column(Type type, std::uint64_t rows) : type_(type), present_(rows, 0), keys_(rows, 0) {}

Value Column::value(std::uint64_t row) const {
  const std::uint64_t key = keys_[row];
  switch (type_) {
    case Type::Str: return strs_[key];
    case Type::Int: return static_cast<std::int64_t>(key);
    case Type::Float: return std::bit_cast<double>(key);
    case Type::Bool: return key != 0;
  }
  return std::int64_t{0};
}

std::uint64_t Column::key_of(const ColumnBatch& batch, std::size_t i) const {
  switch (type_) {
    case Type::Str: return code_of_.find(batch.strs[i])->second;
    case Type::Int: return static_cast<std::uint64_t>(batch.ints[i]);
    case Type::Float: return float_key(batch.floats[i]);
    case Type::Bool: return batch.bools[i] != 0;
  }
  return 0;
}

bool Column::reserve_for(std::size_t rows, const ColumnBatch* batch, const std::atomic<bool>* stop) {
  kelpra::reserve_more(present_, rows);
  kelpra::reserve_more(keys_, rows);
  if (batch == nullptr) return true;
  // Every value the batch holds gets its code and its count (zero until a
  // row holds it), so that appending and setting only change counts.
  constexpr std::size_t kStopCheck = 4096;
  const std::size_t n = batch->rows();
  // A batch larger than the values counted so far gets room for all of its
  // values first: one rehash here, of the values counted so far, instead of
  // one of millions at its end while the stop flag goes unread; the room its
  // repeated values leave is given back below (a rehash of the batch's size).
  // A smaller batch grows the table as it goes, as any insert does.
  const bool room = n > live_of_.size();
  if (room) {
    live_of_.reserve(live_of_.size() + n);
    if (type_ == Type::Str) code_of_.reserve(code_of_.size() + n);
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Stopped, the room stays: giving it back would rehash every value
    // counted so far, which is what the stop must not wait for.
    if (i % kStopCheck == 0 && stop != nullptr && stop->load(std::memory_order_relaxed)) return false;
    if (!batch->has(i)) continue;
    if (type_ == Type::Str) {
      const std::string& s = batch->strs[i];
      if (code_of_.find(s) == code_of_.end()) {
        strs_.reserve(strs_.size() + 1);
        code_of_.emplace(s, strs_.size());
        strs_.push_back(s);
      }
    }
    live_of_.try_emplace(key_of(*batch, i), 0);
  }
  if (room) {
    live_of_.rehash(0);
    if (type_ == Type::Str) code_of_.rehash(0);
  }
  return true;
}

void Column::count_key(std::uint64_t key, std::int64_t delta) noexcept {
  auto it = live_of_.find(key);
  if (it != live_of_.end()) it->second += static_cast<std::uint64_t>(delta);
}

void Column::append(const ColumnBatch* batch, std::size_t i) {
  const bool has = batch != nullptr && batch->has(i);
  const std::uint64_t key = has ? key_of(*batch, i) : 0;
  present_.push_back(has);
  keys_.push_back(key);
  if (has) count_key(key, 1);
}

void Column::set(std::uint64_t row, const ColumnBatch* batch, std::size_t i) {
  forget(row);
  const bool has = batch != nullptr && batch->has(i);
  present_.owned()[row] = has;
  keys_.owned()[row] = has ? key_of(*batch, i) : 0;
  if (has) count_key(keys_[row], 1);
}

void Column::forget(std::uint64_t row) noexcept {
  if (present_[row]) count_key(keys_[row], -1);
}

void Column::recount(std::span<const std::uint64_t> live) {
  std::unordered_map<std::uint64_t, std::uint64_t> counts;
  const std::uint64_t n = std::min<std::uint64_t>(rows(), std::uint64_t{live.size()} * 64);
  // The present rows' keys, one value at a time while they repeat (the
  // usual case of few values over many rows), so the map is probed once
  // per run of equal keys.
  std::uint64_t run_key = 0, run = 0;
  for (std::uint64_t r = 0; r < n; ++r) {
    if (present_[r] == 0 || (live[r / 64] >> (r % 64) & 1) == 0) continue;
    const std::uint64_t key = keys_[r];
    if (run != 0 && key != run_key) {
      counts[run_key] += run;
      run = 0;
    }
    run_key = key;
    ++run;
  }
  if (run != 0) counts[run_key] += run;
  live_of_.swap(counts);
}

std::vector<std::uint64_t> Column::wanted_keys(const Wanted& w) const {
  std::vector<std::uint64_t> keys;
  switch (type_) {
    case Type::Str:
      for (const std::string& s : w.strs)
        if (auto it = code_of_.find(s); it != code_of_.end()) keys.push_back(it->second);
      break;
    case Type::Int:
      for (std::int64_t i : w.ints) keys.push_back(static_cast<std::uint64_t>(i));
      for (std::uint8_t b : w.bools) keys.push_back(b);
      for (double f : w.floats) {
        // Only a whole number within range equals an integer; the range's
        // ends are powers of two, so both comparisons are exact.
        if (f >= -0x1p63 && f < 0x1p63 && f == std::trunc(f))
          keys.push_back(static_cast<std::uint64_t>(static_cast<std::int64_t>(f)));
      }
      break;
    case Type::Float:
      for (double f : w.floats) keys.push_back(float_key(f));
      for (std::uint8_t b : w.bools) keys.push_back(float_key(b));
      for (std::int64_t i : w.ints) {
        // The integer's nearest float equals it only when it is that number.
        const double f = static_cast<double>(i);
        if (f >= -0x1p63 && f < 0x1p63 && static_cast<std::int64_t>(f) == i) keys.push_back(float_key(f));
      }
      break;
    case Type::Bool:
      for (std::uint8_t b : w.bools) keys.push_back(b);
      for (std::int64_t i : w.ints)
        if (i == 0 || i == 1) keys.push_back(static_cast<std::uint64_t>(i));
      for (double f : w.floats)
        if (f == 0.0 || f == 1.0) keys.push_back(f == 1.0);
      break;
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

std::uint64_t Column::count(const Wanted& wanted) const {
  std::uint64_t total = 0;
  for (std::uint64_t key : wanted_keys(wanted))
    if (auto it = live_of_.find(key); it != live_of_.end()) total += it->second;
  return total;
}

void Column::keep_matching(const Wanted& wanted, std::span<std::uint64_t> bits) const {
  const std::vector<std::uint64_t> keys = wanted_keys(wanted);
  auto matches = [&](std::uint64_t row) {
    if (!present_[row]) return false;
    const std::uint64_t key = keys_[row];
    if (keys.size() == 1) return key == keys[0];
    return std::binary_search(keys.begin(), keys.end(), key);
  };
  for (std::size_t w = 0; w < bits.size(); ++w) {
    std::uint64_t word = bits[w];
    std::uint64_t kept = 0;
    while (word != 0) {
      const int b = std::countr_zero(word);
      word &= word - 1;
      const std::uint64_t row = std::uint64_t{w} * 64 + static_cast<unsigned>(b);
      if (!keys.empty() && matches(row)) kept |= std::uint64_t{1} << b;
    }
    bits[w] = kept;
  }
}

std::optional<std::size_t> Columns::find(std::string_view name) const noexcept {
  for (std::size_t j = 0; j < names_.size(); ++j)
    if (names_[j] == name) return j;
  return std::nullopt;
}

std::optional<std::size_t> Columns::type_conflict(std::span<const ColumnBatch> batches) const {
  for (std::size_t b = 0; b < batches.size(); ++b) {
    const auto j = find(batches[b].name);
    if (!j) continue;
    const Type have = columns_[*j].type();
    const Type got = batches[b].type;
    if (have != got && !(have == Type::Float && got == Type::Int)) return b;
  }
  return std::nullopt;
}

void Columns::widen(std::span<ColumnBatch> batches) const {
  for (ColumnBatch& batch : batches) {
    const auto j = find(batch.name);
    if (!j || columns_[*j].type() != Type::Float || batch.type != Type::Int) continue;
    batch.floats.resize(batch.ints.size());
    for (std::size_t i = 0; i < batch.ints.size(); ++i) batch.floats[i] = static_cast<double>(batch.ints[i]);
    batch.ints.clear();
    batch.type = Type::Float;
  }
}

std::optional<Columns::Plan> Columns::prepare(std::span<const ColumnBatch> batches, std::uint64_t rows,
                                              std::size_t extra, const std::atomic<bool>* stop) {
  const std::size_t before = columns_.size();
  names_.reserve(names_.size() + batches.size());
  columns_.reserve(columns_.size() + batches.size());
  for (const ColumnBatch& batch : batches) {
    if (find(batch.name)) continue;
    columns_.emplace_back(batch.type, rows);
    names_.push_back(batch.name);
  }
  Plan plan(columns_.size(), nullptr);
  for (const ColumnBatch& batch : batches) plan[*find(batch.name)] = &batch;
  for (std::size_t j = 0; j < columns_.size(); ++j) {
    if (!columns_[j].reserve_for(extra, plan[j], stop)) {
      // The columns made here go, and with them the values they counted:
      // up to millions of map nodes, a tenth of a second and more to free,
      // which a stopped add should not wait for. They are freed on a thread
      // of their own (here if none can be had).
      std::vector<Column> made(std::make_move_iterator(columns_.begin() + static_cast<std::ptrdiff_t>(before)),
                               std::make_move_iterator(columns_.end()));
      columns_.erase(columns_.begin() + static_cast<std::ptrdiff_t>(before), columns_.end());
      names_.erase(names_.begin() + static_cast<std::ptrdiff_t>(before), names_.end());
      try {
        std::thread([gone = std::move(made)]() mutable { gone.clear(); }).detach();
      } catch (const std::system_error&) {
      }
      return std::nullopt;
    }
  }
  return plan;
}

void Columns::append(const Plan& plan, std::size_t i) {
  for (std::size_t j = 0; j < columns_.size(); ++j) columns_[j].append(plan[j], i);
}

void Columns::set(std::uint64_t row, const Plan& plan, std::size_t i) {
  for (std::size_t j = 0; j < columns_.size(); ++j) columns_[j].set(row, plan[j], i);
}

void Columns::forget(std::uint64_t row) noexcept {
  for (Column& c : columns_) c.forget(row);
}

void Columns::recount(std::span<const std::uint64_t> live) {
  for (Column& c : columns_) c.recount(live);
}

}  // namespace kelpra::meta
