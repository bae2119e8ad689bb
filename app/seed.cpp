// (filled by the application layer)
