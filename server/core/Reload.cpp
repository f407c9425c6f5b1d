// Placeholder: replaced by the configuration watcher.
