// Closes the window from inside the page as soon as it has loaded.
window.addEventListener('load', () => window.__OSSILAN__.core.invoke('__test_close'));
