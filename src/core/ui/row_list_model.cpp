/*
 * Stores rows as lists of values and serves them to views, where role Qt::UserRole + i stands for
 * field i.
 */
#include "src/core/ui/row_list_model.h"

namespace kuvo_client {

RowListModel::RowListModel(QStringList roles, QObject* parent)
    : QAbstractListModel(parent), roles_(std::move(roles)) {}

int RowListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant RowListModel::data(const QModelIndex& index, int role) const {
  const int field = role - Qt::UserRole;
  // Qt::DisplayRole is 0, which makes field negative, so standard roles get an empty QVariant.
  if (!index.isValid() || index.row() >= rows_.size() || field < 0 || field >= roles_.size()) return {};
  return rows_[index.row()][field];
}

QHash<int, QByteArray> RowListModel::roleNames() const {
  QHash<int, QByteArray> names;
  for (int i = 0; i < roles_.size(); ++i) names.insert(Qt::UserRole + i, roles_[i].toUtf8());
  return names;
}

void RowListModel::reset_rows(QList<QVariantList> rows) {
  beginResetModel();
  // The swap must stay between the begin and end calls, or views would use stale indexes.
  rows_ = std::move(rows);
  endResetModel();
}

bool RowListModel::update_row(int row, QVariantList values) {
  if (row < 0 || row >= rows_.size() || values.size() != roles_.size()) return false;
  rows_[row] = std::move(values);
  const QModelIndex changed = index(row);
  emit dataChanged(changed, changed);
  return true;
}

}  // namespace kuvo_client
