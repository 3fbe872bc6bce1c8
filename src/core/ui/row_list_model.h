#pragma once
// A list of rows for the UI: each row is one value per field, and the field names are
// the role names. A rebuild resets the model; a changed row announces only itself.
#include <QAbstractListModel>
#include <QList>
#include <QStringList>
#include <QVariantList>

namespace kuvo_client {

class RowListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  RowListModel(QStringList roles, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  const QStringList& roles() const { return roles_; }
  const QList<QVariantList>& rows() const { return rows_; }

  // Replaces every row.
  void reset_rows(QList<QVariantList> rows);
  // Rewrites one row in place; false when there is no such row or the shape is wrong.
  bool update_row(int row, QVariantList values);

  template <typename Item>
  void reset_items(const QList<Item>& items) {
    QList<QVariantList> rows;
    rows.reserve(items.size());
    for (const Item& item : items) rows.push_back(item.values());
    reset_rows(std::move(rows));
  }

 private:
  QStringList roles_;
  QList<QVariantList> rows_;
};

}  // namespace kuvo_client
