// Timeline follow and the composer gate for the chat workspace.
