// The model library dialog.
