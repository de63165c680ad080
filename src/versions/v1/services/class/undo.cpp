// Undoing one operation of a class's history.
#include <string_view>

#include "platform/db/sqlstate.h"
#include "versions/v1/services/class/class_service.h"

namespace rollbook::v1 {
namespace {

constexpr std::string_view kMsgNoSuchOperation = "Operation not found in this class";

}  // namespace

Task<Result<UndoReport>> ClassService::UndoOperation(const Attribution& who, std::int64_t classID,
                                                     std::int64_t operationID) const {
  // The undo's transaction is long work; the conflicts' read after a failure is not (the session may still
  // hold its connection then).
  auto session = co_await UndoSession::Begin(Model.LongDB, who, classID, operationID);
  if (!session) co_return std::unexpected(std::move(session.error()));
  if (!session->Found() || !session->Conflicts().empty()) {
    // Nothing was written; a failed rollback closes the connection, which rolls back all the same.
    (void)co_await session->Rollback();
    if (!session->Found()) co_return Fail(std::string(kMsgNoSuchOperation), ErrorKind::kNotFound);
    co_return UndoReport{session->Conflicts(), {}};
  }
  auto applied = co_await session->Apply();
  if (applied) co_return UndoReport{{}, *applied};
  // A row put back by its key was inserted meanwhile by a transaction that the locks could not see coming
  // (there was no row to lock); it has committed now, so its history shows as a conflict.
  if (applied.error().code == db::sqlstate::kUniqueViolation) {
    auto conflicts = co_await UndoSession::ReadConflicts(Model.DB, classID, operationID);
    if (conflicts && !conflicts->empty()) co_return UndoReport{std::move(*conflicts), {}};
  }
  co_return std::unexpected(std::move(applied.error()));
}

}  // namespace rollbook::v1
