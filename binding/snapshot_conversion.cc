/*
 * Walks a JavaScript snapshot object property by property and fills a protobuf message from it.
 * Both entry points make a fresh message and a fresh Converter, whose byte, element and child
 * budgets are shared by the nested readers of that one conversion. A helper returns false as soon
 * as a read or check fails, and its callers pass that up to the entry point, which discards the
 * partly filled message. Running out of a budget is no failure: data is cut, a warning is logged
 * and the walk goes on.
 */
#include "snapshot_conversion.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "TransactionMonitor.pb.h"
#include "agent/log.h"
#include "napi_util.h"
#include "property_readers.h"

namespace zent {
namespace agent {

namespace pb = com::corvanthine::ee::dto::pb;

namespace {

// One conversion: the environment, the budgets left and a scratch text.
class Converter {
 public:
  Converter(napi_env env, Logger& logger) : env_(env), logger_(logger) {}

  // The property as text into *field, within what is left of the text
  // budget.
  bool text(napi_value object, const char* name, std::string* field) {
    napi_value value = nullptr;
    if (!napi::getProperty(env_, object, name, value)) return false;
    return textOf(value, name, field);
  }
  // Passes the bytes left as the limit of the read, then charges what was stored. With 10 bytes
  // left, a 25-byte ASCII text keeps 10 bytes, is marked as cut and ends the budget.
  bool textOf(napi_value value, const char* name, std::string* field) {
    bool cut = false;
    if (!napi::readStringValuePrefix(env_, value, textBytesLeft_, *field, cut)) return false;
    spendText(field->size(), cut, name);
    return true;
  }
  // The property as text unless it is undefined (null reads "null").
  bool optionalText(napi_value object, const char* name, std::string* field, bool& present) {
    napi_value value = nullptr;
    if (!napi::getProperty(env_, object, name, value)) return false;
    napi_valuetype type = napi_undefined;
    if (!napi::ok(env_, napi_typeof(env_, value, &type))) return false;
    present = type != napi_undefined;
    // An undefined property succeeds with present false and *field untouched, so a caller must
    // look at present before it uses the text.
    return !present || textOf(value, name, field);
  }
  // A second copy of a text already in the message.
  void copyText(const std::string& text, const char* name, std::string* field) {
    const std::size_t kept = std::min(text.size(), textBytesLeft_);
    field->assign(text, 0, kept);
    spendText(kept, kept < text.size(), name);
  }
  // Protobuf scalar fields are written through setters, hence the callback. It runs only after a
  // good read; on failure the message field is not touched.
  template <typename Setter>
  bool int32(napi_value object, const char* name, Setter set) {
    std::int32_t value = 0;
    if (!napi::readInt32Property(env_, object, name, value)) return false;
    set(value);
    return true;
  }
  template <typename Setter>
  bool int64(napi_value object, const char* name, Setter set) {
    std::int64_t value = 0;
    if (!napi::readInt64Property(env_, object, name, value)) return false;
    set(value);
    return true;
  }

  // The property when it is neither undefined nor null: `present` tells.
  bool optional(napi_value object, const char* name, napi_value& value, bool& present) {
    present = false;
    if (!napi::getProperty(env_, object, name, value)) return false;
    napi_valuetype type = napi_undefined;
    if (!napi::ok(env_, napi_typeof(env_, value, &type))) return false;
    present = type != napi_undefined && type != napi_null;
    return true;
  }

  // Calls convert(element) for each element of an array value, in order,
  // while the conversion's element budget lasts. A value that is not an
  // array throws the array check.
  template <typename Convert>
  bool elements(napi_value array, Convert convert) {
    bool isArray = false;
    if (!napi::ok(env_, napi_is_array(env_, array, &isArray))) return false;
    if (!isArray) {
      napi::throwAssertion(env_, "inValueBoolean == true", "Expected in value to be an array");
      return false;
    }
    // The length is read once, before the first element is converted. Conversion can run
    // JavaScript getters that change the array, but the number of passes stays bounded by this
    // value; an index past a shortened end reads as undefined.
    std::uint32_t length = 0;
    if (!napi::ok(env_, napi_get_array_length(env_, array, &length))) return false;
    for (std::uint32_t i = 0; i < length; ++i) {
      // Spent before the element is converted: the arrays inside it draw on
      // what is left.
      if (elementsLeft_ == 0) {
        // With 2 elements left, an array of 5 converts indexes 0 and 1, stops at index 2 and logs
        // a cut to 2. The function still returns true, and an array around this one stops at its
        // own next element.
        if (!arrayCutLogged_) {
          arrayCutLogged_ = true;
          ZENT_LOG(logger_, kChannelAgent, LogLevel::WARN,
                   "Snapshot conversion: %1% array elements read; an array of %2% elements cut to %3%",
                   kSnapshotElementLimit, length, i);
        }
        break;
      }
      --elementsLeft_;
      napi_value element = nullptr;
      if (!napi::ok(env_, napi_get_element(env_, array, i, &element))) return false;
      if (!convert(element)) return false;
    }
    return true;
  }

  // The array property, when present, element by element.
  template <typename Convert>
  bool arrayProperty(napi_value object, const char* name, Convert convert) {
    napi_value value = nullptr;
    bool present = false;
    if (!optional(object, name, value, present)) return false;
    return !present || elements(value, convert);
  }

  void spendText(std::size_t bytes, bool cut, const char* name) {
    textBytesLeft_ -= bytes;
    if (!cut) return;
    // A text cut short of a character leaves a few bytes: none is copied
    // after the cut.
    textBytesLeft_ = 0;
    if (textCutLogged_) return;
    textCutLogged_ = true;
    ZENT_LOG(logger_, kChannelAgent, LogLevel::WARN,
             "Snapshot conversion: %1% bytes of text copied; \"%2%\" cut to %3% bytes and the texts after it left "
             "empty",
             kSnapshotTextByteLimit, name, bytes);
  }

  // `count` placeholder children of type "UNDEFINED", within the bounds.
  void placeholderChildren(pb::CallElement& element, std::int32_t count) {
    // Zero and negative counts must leave here: a negative one would raise childrenLeft_ when it
    // is subtracted below.
    if (count <= 0) return;
    // Takes the smallest of the count, the limit per element and what the conversion has left: a
    // count of 7000 gives 5000, or 1200 when only 1200 are left. The result is at most 5000, so
    // the cast to int below loses nothing.
    std::int64_t allowed = std::min<std::int64_t>(count, kSnapshotCallElementLimit);
    allowed = std::min(allowed, childrenLeft_);
    if (allowed < count && !childCutLogged_) {
      childCutLogged_ = true;
      ZENT_LOG(logger_, kChannelAgent, LogLevel::WARN, "Snapshot conversion: a child count of %1% cut to %2%", count,
               allowed);
    }
    childrenLeft_ -= allowed;
    element.mutable_children()->Reserve(static_cast<int>(allowed));
    for (std::int64_t i = 0; i < allowed; ++i) element.add_children()->set_type("UNDEFINED");
  }

  bool nameValuePair(napi_value object, ::zentrovalis::pb::Common::NameValuePair& pair) {
    return text(object, "name", pair.mutable_name()) && text(object, "value", pair.mutable_value());
  }

  bool exitCall(napi_value object, pb::SnapshotExitCall& call) {
    return text(object, "detailString", call.mutable_detailstring()) &&
           arrayProperty(object, "properties",
                         [&](napi_value e) { return nameValuePair(e, *call.add_properties()); }) &&
           int32(object, "timeTakenInMillis", [&](std::int32_t v) { call.set_timetakeninmillis(v); }) &&
           int32(object, "count", [&](std::int32_t v) { call.set_count(v); }) &&
           text(object, "errorDetails", call.mutable_errordetails());
  }

  bool processCallElement(napi_value object, pb::CallElement& element) {
    std::int32_t children = 0;
    if (!text(object, "klass", element.mutable_classname()) || !text(object, "method", element.mutable_methodname()) ||
        !text(object, "fileName", &scratch_)) {
      return false;
    }
    // Builds names from pieces: klass "Foo", method "bar" and fileName "a.js" give "Foo", "::",
    // "bar", " - ", "a.js". With an empty fileName the list ends after "bar".
    copyText(element.classname(), "klass", element.add_names());
    element.add_names("::");
    copyText(element.methodname(), "method", element.add_names());
    if (!scratch_.empty()) {
      element.add_names(" - ");
      // The swap moves the file name into the message without a second copy, so its bytes are
      // charged once. scratch_ is left with the new entry's empty string.
      element.add_names()->swap(scratch_);
    }
    if (!int32(object, "lineNumber", [&](std::int32_t v) { element.set_linenumber(v); }) ||
        !int32(object, "timeTaken", [&](std::int32_t v) { element.set_timespentinmillisec(v); }) ||
        !text(object, "type", element.mutable_type()) ||
        !int32(object, "numChildren", [&](std::int32_t v) { children = v; })) {
      return false;
    }
    // The count itself is not stored in a field; it shows as the number of placeholder children,
    // and so falls under their limits.
    placeholderChildren(element, children);
    return arrayProperty(object, "exitCalls", [&](napi_value e) { return exitCall(e, *element.add_exitcalls()); });
  }

  bool procCallElement(napi_value object, pb::ProcCallElement& element) {
    return processCallElement(object, *element.mutable_parent()) &&
           arrayProperty(object, "procCallElemBTData", [&](napi_value e) {
             // The reference stays valid while the setters run: protobuf allocates repeated
             // messages one by one and does not move them when the list grows.
             pb::ProcCallElementBTData& data = *element.add_proccallelementbtdataarr();
             return int64(e, "btID", [&](std::int64_t v) { data.set_btid(v); }) &&
                    text(e, "btSnapGUID", data.mutable_btsnapguid()) &&
                    int32(e, "count", [&](std::int32_t v) { data.set_count(v); }) &&
                    int64(e, "totalTimeTaken", [&](std::int64_t v) { data.set_totaltime(v); });
           });
  }

  // numChildren is copied as a plain number here and makes no placeholder children, so it does not
  // draw on childrenLeft_.
  bool allocationElement(napi_value object, pb::AllocationElement& element) {
    return int32(object, "numChildren", [&](std::int32_t v) { element.set_numchildren(v); }) &&
           int32(object, "size", [&](std::int32_t v) { element.set_size(v); }) &&
           int32(object, "count", [&](std::int32_t v) { element.set_count(v); }) &&
           text(object, "klass", element.mutable_klass()) && text(object, "method", element.mutable_method()) &&
           text(object, "fileName", element.mutable_filename()) &&
           int32(object, "lineNumber", [&](std::int32_t v) { element.set_linenumber(v); }) &&
           text(object, "type", element.mutable_type()) &&
           arrayProperty(object, "procAllocationElemBTData", [&](napi_value e) {
             pb::ProcAllocationElemBTData& data = *element.add_procallocationelembtdataarr();
             return int64(e, "btID", [&](std::int64_t v) { data.set_btid(v); }) &&
                    text(e, "btSnapGUID", data.mutable_btsnapguid()) &&
                    int32(e, "count", [&](std::int32_t v) { data.set_count(v); }) &&
                    int64(e, "totalSize", [&](std::int64_t v) { data.set_totalsize(v); });
           });
  }

  bool callGraph(napi_value object, pb::ProcessCallGraphData& data) {
    pb::ProcessCallGraph& graph = *data.mutable_callgraph();
    // numroots is what JavaScript reports in numOfRootElements, not a count of the roots added;
    // the two may differ when the element budget cuts callElements.
    if (!arrayProperty(object, "callElements",
                       [&](napi_value e) { return procCallElement(e, *graph.add_proccallgraphroots()); }) ||
        !int32(object, "numOfRootElements", [&](std::int32_t v) { graph.set_numroots(v); })) {
      return false;
    }
    data.set_compressed(false);
    // The distinct GUIDs of each transaction id, over every root.
    std::map<std::int64_t, std::set<std::string>> guids;
    // Needs the complete list of roots. Entries (7, "b"), (3, "c"), (7, "a") and (7, "b") give two
    // summaries in id order: 3 with "c", then 7 with "a" and "b". The map and the sets do both the
    // sorting and the removal of duplicates.
    for (const pb::ProcCallElement& root : graph.proccallgraphroots()) {
      for (const pb::ProcCallElementBTData& bt : root.proccallelementbtdataarr()) {
        guids[bt.btid()].insert(bt.btsnapguid());
      }
    }
    for (const auto& entry : guids) {
      pb::ProcCallElementBTDataSummary& summary = *graph.add_proccallelementbtdatasummaries();
      summary.set_btid(entry.first);
      for (const std::string& guid : entry.second) summary.add_guidarr(guid);
    }
    return true;
  }

  // The graphs are read before btCalls and guid, so they draw first on the shared budgets; moving
  // a read changes what an oversized snapshot loses.
  bool processSnapshot(napi_value object, pb::ProcessSnapshotData& data) {
    pb::ProcessSnapshotDataSummary& summary = *data.mutable_processsnapshotdatasummary();
    if (!int64(object, "snapshotRequestID", [&](std::int64_t v) { summary.set_id(v); }) ||
        !int64(object, "timestamp", [&](std::int64_t v) { summary.set_localstarttime(v); })) {
      return false;
    }
    napi_value value = nullptr;
    bool present = false;
    if (!optional(object, "processCallGraph", value, present)) return false;
    // mutable_snapshotdata() creates the sub-message, so has_snapshotdata() further down is true
    // exactly when processCallGraph was present.
    if (present && !callGraph(value, *data.mutable_snapshotdata())) return false;
    if (!optional(object, "processAllocationGraph", value, present)) return false;
    if (present) {
      pb::ProcessAllocationGraph& graph = *data.mutable_allocationdata()->mutable_allocationgraph();
      if (!int32(value, "numOfRootElements", [&](std::int32_t v) { graph.set_numroots(v); }) ||
          !arrayProperty(value, "allocationElements",
                         [&](napi_value e) { return allocationElement(e, *graph.add_procallocationgraphroots()); })) {
        return false;
      }
    }
    if (!arrayProperty(object, "btCalls", [&](napi_value e) {
          pb::ProcessSnapshotBTCalls& calls = *data.add_btcalls();
          return int64(e, "btID", [&](std::int64_t v) { calls.set_btid(v); }) &&
                 int64(e, "count", [&](std::int64_t v) { calls.set_count(v); }) &&
                 int64(e, "totalTimeTaken", [&](std::int64_t v) { calls.set_totaltime(v); });
        })) {
      return false;
    }
    if (!text(object, "guid", summary.mutable_requestguid())) return false;
    // Sums the root times in 64 bits and keeps the low 32: two roots of 2000000000 add up to
    // 4000000000 and are stored as -294967296. With no call graph the total is 0.
    std::int64_t total = 0;
    if (data.has_snapshotdata()) {
      for (const pb::ProcCallElement& root : data.snapshotdata().callgraph().proccallgraphroots()) {
        total += root.parent().timespentinmillisec();
      }
    }
    summary.set_timetakeninmillisecs(static_cast<std::int32_t>(static_cast<std::uint32_t>(total)));
    bool hasActivity = false;
    if (!optionalText(object, "asyncActivity", &scratch_, hasActivity)) return false;
    if (hasActivity) summary.set_asyncactivity(scratch_);
    return true;
  }

  // Unlike processCallElement(), this fills name from one property, leaves names empty and takes
  // the child count from numOfChildren.
  bool transactionCallElement(napi_value object, pb::DotnetCallElementWrapper& wrapper) {
    pb::CallElement& element = *wrapper.mutable_callelement();
    std::int32_t children = 0;
    if (!text(object, "name", element.mutable_name()) || !text(object, "type", element.mutable_type()) ||
        !int32(object, "timeTaken", [&](std::int32_t v) { element.set_timespentinmillisec(v); }) ||
        !text(object, "method", element.mutable_methodname()) ||
        !int32(object, "numOfChildren", [&](std::int32_t v) { children = v; })) {
      return false;
    }
    placeholderChildren(element, children);
    return true;
  }

  bool transactionSnapshot(napi_value object, pb::DotnetTransactionSnapshotDataWrapper& wrapper) {
    napi_value graph = nullptr;
    napi_valuetype graphType = napi_undefined;
    std::string guids;
    bool hasGuids = false;
    // Both properties are read before callGraph is judged, so an error from either one fails the
    // conversion even when there is no graph. The GUID text is also charged to the byte budget
    // ahead of the call elements.
    if (!napi::getProperty(env_, object, "callGraph", graph) ||
        !napi::ok(env_, napi_typeof(env_, graph, &graphType)) ||
        !optionalText(object, "processSnapshotGUIDs", &guids, hasGuids)) {
      return false;
    }
    // napi_typeof gives null a type of its own, so null ends here like undefined or a primitive:
    // with success and an empty wrapper.
    if (graphType != napi_object) return true;
    pb::DotnetCallGraphWrapper& cgWrapper = *wrapper.mutable_cgwrapper();
    napi_value elementsValue = nullptr;
    napi_valuetype elementsType = napi_undefined;
    if (!napi::getProperty(env_, graph, "callElements", elementsValue) ||
        !napi::ok(env_, napi_typeof(env_, elementsValue, &elementsType))) {
      return false;
    }
    // A callElements that is not an object is skipped, while an object that is not an array
    // reaches elements() and throws there.
    if (elementsType == napi_object && !elements(elementsValue, [&](napi_value e) {
          return transactionCallElement(e, *cgWrapper.add_callelementwrappers());
        })) {
      return false;
    }
    if (hasGuids) {
      ::zentrovalis::pb::Common::NameValuePair& pair = *cgWrapper.mutable_callgraph()->add_namevaluepair();
      pair.set_name("Process Snapshot GUIDs");
      pair.set_value(guids);
    }
    return true;
  }

 private:
  napi_env env_;
  Logger& logger_;
  std::string scratch_;
  // The three budgets only go down and are never refilled, so one Converter serves one conversion.
  std::int64_t elementsLeft_ = kSnapshotElementLimit;
  std::int64_t childrenLeft_ = kSnapshotChildTotalLimit;
  std::size_t textBytesLeft_ = kSnapshotTextByteLimit;
  bool arrayCutLogged_ = false;
  bool childCutLogged_ = false;
  bool textCutLogged_ = false;
};

}  // namespace

std::unique_ptr<pb::ProcessSnapshotData> convertProcessSnapshot(napi_env env, napi_value snapshot, Logger& logger) {
  auto data = std::make_unique<pb::ProcessSnapshotData>();
  Converter converter(env, logger);
  // The pending check catches an exception that a step left behind while reporting success;
  // without it a message could be returned together with a JavaScript error.
  if (!converter.processSnapshot(snapshot, *data) || napi::exceptionPending(env)) return nullptr;
  return data;
}

std::unique_ptr<pb::DotnetTransactionSnapshotDataWrapper> convertTransactionSnapshot(napi_env env,
                                                                                      napi_value snapshot,
                                                                                      Logger& logger) {
  auto wrapper = std::make_unique<pb::DotnetTransactionSnapshotDataWrapper>();
  Converter converter(env, logger);
  // Success does not mean there is content: a snapshot whose callGraph is not an object gives a
  // non-null, empty wrapper.
  if (!converter.transactionSnapshot(snapshot, *wrapper) || napi::exceptionPending(env)) return nullptr;
  return wrapper;
}

}  // namespace agent
}  // namespace zent
