// What the fakes of the host's faces share: the record of the calls made to them, in order, and
// the faults that make a call fail. One record serves every fake of a test, so that the order of
// calls to different faces (a line written before a deletion) is in one log.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace fake {

class Record {
 public:
  std::map<std::string, int> calls;  // operation name -> count
  std::vector<std::string> log;      // "operation name" in call order
  // Called before each operation with its name and its argument; may change the fakes. It runs
  // on the thread that called the fake: a walk that reads ahead calls it from threads of its own.
  std::function<void(const std::string& operation, const std::string& name)> before;

  // Makes every call of `operation` (the method's name, e.g. "status_at") on `name` (an entry
  // name, a path, or "" for any) fail with `code`, the given number of times (-1: always).
  void fail(const std::string& operation, const std::string& name, int code, int times = -1) {
    const std::lock_guard lock(mutex);
    faults_.push_back({operation, name, code, times});
  }

  // Records a call of `operation` on `name`; false, with the fault's code in `code`, where a fault
  // makes it fail. The caller holds `mutex`.
  bool enter(const std::string& operation, const std::string& name, int& code) {
    ++calls[operation];
    log.push_back(operation + " " + name);
    if (before) before(operation, name);
    for (Fault& f : faults_) {
      if (f.times != 0 && f.operation == operation && (f.name.empty() || f.name == name)) {
        if (f.times > 0) --f.times;
        code = f.code;
        return false;
      }
    }
    return true;
  }

  // Held by every operation of every fake: the walk's read-ahead calls them from several
  // threads, and `before` may change one fake from the call of another.
  std::recursive_mutex mutex;

 private:
  struct Fault {
    std::string operation;
    std::string name;
    int code;
    int times;
  };
  std::vector<Fault> faults_;
};

}  // namespace fake
