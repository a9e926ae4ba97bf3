/*
 * Checks that KeyedListModel::update turns one list of rows into another through removals, moves,
 * insertions and content changes, matching rows by key. Test rows take their key from their first
 * letter, TextModel exposes their text, and Changes logs each signal a view would receive. Each
 * case loads the old list, starts logging only then, applies the new list, and compares both the
 * resulting rows and the signal log. Meanwhile QAbstractItemModelTester aborts on any inconsistent
 * signal.
 */
#include "QuorlinHost/Presenters/KeyedListModel.hpp"

#include <QAbstractItemModelTester>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorlin {
namespace {

// Defaulted equality compares key and text, which lets the test compare model.rows() against the
// expected list.
struct Row {
    Uuid id;
    std::string text;
    const Uuid& key() const { return id; }
    bool operator==(const Row&) const = default;
};

class TextModel final : public KeyedListModel<Row> {
public:
    QVariant data(const QModelIndex& index, int role) const override {
        const auto* row = rowAt(index);
        return row && role == Qt::DisplayRole ? QVariant(QString::fromStdString(row->text)) : QVariant();
    }
};

// Rows named by one letter: the letter picks the key; text after it is the row's contents.
Row row(std::string_view name) {
    // Only the first key byte is set, from the first letter, so "B" and "B renamed" share a key,
    // and a name must not be empty.
    Uuid::Storage bytes{};
    bytes[0] = static_cast<std::uint8_t>(name.front());
    return {Uuid(bytes), std::string(name)};
}

std::vector<Row> rows(std::initializer_list<std::string_view> names) {
    std::vector<Row> result;
    for (const auto name : names)
        result.push_back(row(name));
    return result;
}

// Records what a view of the model would be told.
class Changes {
public:
    explicit Changes(QAbstractItemModel& model) {
        QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                         [this](const QModelIndex&, int first, int last) {
                             log.push_back("insert " + std::to_string(first) + "-" + std::to_string(last));
                         });
        QObject::connect(&model, &QAbstractItemModel::rowsRemoved,
                         [this](const QModelIndex&, int first, int last) {
                             log.push_back("remove " + std::to_string(first) + "-" + std::to_string(last));
                         });
        // Logs the source row and the destination row Qt reports, so moving C from the end to the
        // front reads "move 2->0".
        QObject::connect(&model, &QAbstractItemModel::rowsMoved,
                         [this](const QModelIndex&, int first, int, const QModelIndex&, int to) {
                             log.push_back("move " + std::to_string(first) + "->" + std::to_string(to));
                         });
        QObject::connect(&model, &QAbstractItemModel::dataChanged,
                         [this](const QModelIndex& top, const QModelIndex&) {
                             log.push_back("change " + std::to_string(top.row()));
                         });
        QObject::connect(&model, &QAbstractItemModel::modelReset, [this] { log.push_back("reset"); });
    }
    std::vector<std::string> log;
};

TEST(KeyedListModel, UpdatesByDifferenceSoRowsKeepTheirIdentity) {
    struct Case {
        const char* name;
        std::vector<Row> before;
        std::vector<Row> after;
        std::vector<std::string> changes;
    };
    // In the "all at once" case, removing C at 2 and then A at 0 leaves B D. D then moves to 0,
    // giving D B, E is inserted at 1, and B at 2 gets its new text.
    const std::vector<Case> cases{
        {"fill an empty list", {}, rows({"A", "B", "C"}), {"insert 0-0", "insert 1-1", "insert 2-2"}},
        {"the same list again says nothing", rows({"A", "B"}), rows({"A", "B"}), {}},
        {"one of two goes, the other row stays", rows({"A", "B"}), rows({"B"}), {"remove 0-0"}},
        {"a run of rows goes at once", rows({"A", "B", "C", "D"}), rows({"A", "D"}), {"remove 1-2"}},
        {"everything goes", rows({"A", "B", "C"}), {}, {"remove 0-2"}},
        {"a row in the middle arrives", rows({"A", "B"}), rows({"A", "X", "B"}), {"insert 1-1"}},
        {"a reordered row moves", rows({"A", "B", "C"}), rows({"C", "A", "B"}), {"move 2->0"}},
        {"changed contents change only that row", rows({"A", "B"}), rows({"A", "B renamed"}), {"change 1"}},
        {"all at once",
         rows({"A", "B", "C", "D"}),
         rows({"D", "E", "B renamed"}),
         {"remove 2-2", "remove 0-0", "move 1->0", "insert 1-1", "change 2"}},
        {"a key repeated fewer times", rows({"A", "A"}), rows({"A"}), {"remove 1-1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TextModel model;
        const QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
        // Changes is attached after the first update, so the log holds only what the second update
        // emits.
        model.update(c.before);
        const Changes changes(model);
        model.update(c.after);
        EXPECT_EQ(model.rows(), c.after);
        EXPECT_EQ(changes.log, c.changes);
    }
}

} // namespace
} // namespace quorlin
