// The welcome screen's computer check, picker and download view.
