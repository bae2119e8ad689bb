// (filled by the runner)
